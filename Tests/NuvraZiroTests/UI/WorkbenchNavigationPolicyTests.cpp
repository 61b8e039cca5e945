#include "UI/WorkbenchNavigationPolicy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using nz::URL;
using nz::WorkbenchNavigationPolicy;

std::optional<URL> url(const std::string& text) {
    auto parsed = URL::parse(text);
    if (!parsed) ADD_FAILURE() << "not a URL: " << text;
    return parsed;
}

TEST(WorkbenchNavigationPolicyTests, OnlyAnHTTPLoopbackEndpointWithAnExplicitPortGivesAPolicy) {
    struct Case {
        std::string endpoint;
        std::optional<int> port;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:4999", 4999},
        {"http://127.0.0.1:4999/workbench?x=1#top", 4999},
        {"HTTP://127.0.0.1:1/", 1},
        {"http://127.0.0.1:65535", 65535},
        {"http://localhost:4999", std::nullopt},
        {"http://[::1]:4999", std::nullopt},
        {"https://127.0.0.1:4999", std::nullopt},
        {"http://127.0.0.1", std::nullopt},
        {"http://127.0.0.1:", std::nullopt},
        {"http://127.0.0.1:0", std::nullopt},
        {"http://user@127.0.0.1:4999", std::nullopt},
        {"http://user:secret@127.0.0.1:4999", std::nullopt},
        {"http://127.0.0.2:4999", std::nullopt},
        {"/relative", std::nullopt},
    };
    for (const auto& [endpoint, port] : cases) {
        SCOPED_TRACE(endpoint);
        const auto policy = WorkbenchNavigationPolicy::make(*url(endpoint), 5000);
        ASSERT_EQ(policy.has_value(), port.has_value());
        if (policy) {
            EXPECT_EQ(policy->scheme(), "http");
            EXPECT_EQ(policy->host(), "127.0.0.1");
            EXPECT_EQ(policy->port(), *port);
            EXPECT_EQ(policy->previewGatewayPort(), 5000);
        }
    }
    EXPECT_EQ(WorkbenchNavigationPolicy::make(*url("HTTP://127.0.0.1:4999"), std::nullopt),
              WorkbenchNavigationPolicy::make(*url("http://127.0.0.1:4999/other"), std::nullopt));
}

TEST(WorkbenchNavigationPolicyTests, NavigationsStayOnTheEndpointAndPreviewsOnlyBelowTheMainFrame) {
    const auto policy = WorkbenchNavigationPolicy::make(*url("http://127.0.0.1:4999/"), 5173);
    ASSERT_TRUE(policy);
    const std::string preview16 = "abcdefghij012345";  // 16 characters
    struct Case {
        std::optional<std::string> target;
        bool mainFrame;
        bool subFrame;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:4999/", true, true},
        {"http://127.0.0.1:4999/any/page?q=1#f", true, true},
        {"HTTP://127.0.0.1:4999/x", true, true},
        {"http://127.0.0.1:5000/", false, false},
        {"http://127.0.0.1/", false, false},
        {"http://localhost:4999/", false, false},
        {"https://127.0.0.1:4999/", false, false},
        {"http://user@127.0.0.1:4999/", false, false},
        {std::nullopt, false, false},
        {"http://" + preview16 + ".localhost:5173/", false, true},
        {"http://ABCDEFGHIJ012345.LOCALHOST:5173/app", false, true},
        {"http://" + std::string(63, 'a') + ".localhost:5173/", false, true},
        {"http://" + std::string(15, 'a') + ".localhost:5173/", false, false},
        {"http://" + std::string(64, 'a') + ".localhost:5173/", false, false},
        {"http://abcdefghij_12345.localhost:5173/", false, false},
        {"http://abcdefgh.ij012345.localhost:5173/", false, false},
        {"http://-bcdefghij012345.localhost:5173/", false, false},
        {"http://abcdefghij01234-.localhost:5173/", false, false},
        {"http://a-cdefghij01234z.localhost:5173/", false, true},
        {"http://" + preview16 + ".localhost:5174/", false, false},
        {"http://" + preview16 + ".localhost/", false, false},
        {"https://" + preview16 + ".localhost:5173/", false, false},
        {"http://u:p@" + preview16 + ".localhost:5173/", false, false},
        {"http://" + preview16 + ".localhost.example:5173/", false, false},
    };
    for (const auto& [target, mainFrame, subFrame] : cases) {
        SCOPED_TRACE(target.value_or("<none>"));
        const std::optional<URL> parsed = target ? url(*target) : std::nullopt;
        EXPECT_EQ(policy->allows(parsed, true), mainFrame);
        EXPECT_EQ(policy->allows(parsed, false), subFrame);
    }
}

TEST(WorkbenchNavigationPolicyTests, WithoutAPreviewPortNoPreviewAddressIsAllowed) {
    const auto policy = WorkbenchNavigationPolicy::make(*url("http://127.0.0.1:4999"), std::nullopt);
    ASSERT_TRUE(policy);
    EXPECT_FALSE(policy->allows(url("http://abcdefghij012345.localhost:5173/"), false));
    EXPECT_TRUE(policy->allows(url("http://127.0.0.1:4999/frame"), false));
}

TEST(WorkbenchNavigationPolicyTests, AnyAddressOnTheGatewaysPortReachesTheGateway) {
    const auto policy = WorkbenchNavigationPolicy::make(*URL::parse("http://127.0.0.1:4999/"), 5001);
    const auto onPort80 = WorkbenchNavigationPolicy::make(*URL::parse("http://127.0.0.1:4999/"), 80);
    const auto withoutGateway = WorkbenchNavigationPolicy::make(*URL::parse("http://127.0.0.1:4999/"), std::nullopt);
    ASSERT_TRUE(policy && onPort80 && withoutGateway);
    struct Case {
        std::string address;
        bool reaches;
    };
    const std::vector<Case> cases{
        {"http://abcdefghij012345.localhost:5001/", true},
        {"http://127.0.0.1:5001/x", true},
        {"HTTPS://[::1]:5001", true},
        {"ws://anything:5001/socket", true},
        {"http://127.0.0.1:4999/", false},
        {"http://127.0.0.1:50010/", false},
        {"http://127.0.0.1/", false},
        {"about:blank", false},
    };
    for (const auto& [address, reaches] : cases) {
        EXPECT_EQ(policy->reachesPreviewGateway(url(address)), reaches) << address;
        EXPECT_FALSE(withoutGateway->reachesPreviewGateway(url(address))) << address;
    }
    EXPECT_FALSE(policy->reachesPreviewGateway(std::nullopt));
    // An address without a port is on its scheme's.
    EXPECT_TRUE(onPort80->reachesPreviewGateway(url("http://localhost/")));
    EXPECT_TRUE(onPort80->reachesPreviewGateway(url("http://localhost:80/")));
    EXPECT_FALSE(onPort80->reachesPreviewGateway(url("https://localhost/")));
}

}  // namespace
