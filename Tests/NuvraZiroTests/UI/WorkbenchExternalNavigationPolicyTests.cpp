#include "UI/WorkbenchExternalNavigationPolicy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using nz::URL;
using nz::WorkbenchExternalNavigationPolicy;

TEST(WorkbenchExternalNavigationPolicyTests, OnlyTheDeviceSignInPageInANewWindowGoesToTheBrowser) {
    struct Case {
        std::optional<std::string> target;
        bool opensNewWindow;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"https://auth.openai.com/codex/device", true, true},
        {"https://auth.openai.com/codex/device/", true, true},
        {"https://AUTH.OpenAI.com:443/codex/device?code=1#x", true, true},
        {"HTTPS://auth.openai.com/codex/device", true, true},
        {"https://auth.openai.com/codex/device", false, false},
        {"https://auth.openai.com:8443/codex/device", true, false},
        {"http://auth.openai.com/codex/device", true, false},
        {"https://auth.openai.com/codex/device/extra", true, false},
        {"https://auth.openai.com/codex/devices", true, false},
        {"https://auth.openai.com/Codex/device", true, false},
        {"https://auth.openai.com/codex/%64evice", true, false},
        {"https://auth.openai.com/", true, false},
        {"https://user@auth.openai.com/codex/device", true, false},
        {"https://user:pw@auth.openai.com/codex/device", true, false},
        {"https://auth.openai.com.example/codex/device", true, false},
        {"https://evil.example/codex/device", true, false},
        {std::nullopt, true, false},
    };
    for (const auto& [target, opensNewWindow, accepted] : cases) {
        SCOPED_TRACE(target.value_or("<none>"));
        const std::optional<URL> parsed = target ? URL::parse(*target) : std::nullopt;
        if (target) {
            ASSERT_TRUE(parsed);
        }
        EXPECT_EQ(WorkbenchExternalNavigationPolicy::allowsCodexDeviceAuthorization(parsed, opensNewWindow), accepted);
    }
}

TEST(WorkbenchExternalNavigationPolicyTests, TheSignInHostIsASetting) {
    const auto page = URL::parse("https://signin.test/codex/device");
    EXPECT_TRUE(WorkbenchExternalNavigationPolicy::allowsCodexDeviceAuthorization(page, true, "signin.test"));
    EXPECT_FALSE(WorkbenchExternalNavigationPolicy::allowsCodexDeviceAuthorization(page, true));
}

}  // namespace
