#include "Runtime/LaunchConfiguration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using nz::LaunchConfiguration;

TEST(LaunchConfigurationTests, ValidatedWorkbenchURLAcceptsOnlyHTTPOnLoopbackNames) {
    struct Case {
        std::optional<std::string> text;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:4999", true},
        {"HTTP://LocalHost:4999/Path?Q=1", true},
        {"https://localhost", true},
        {"http://[::1]:4999/health", true},
        {"http://localhost:0", true},
        {"http://user:secret@127.0.0.1:4999/#frag", true},
        {"http://127.0.0.2:4999", false},
        {"http://0.0.0.0:4999", false},
        {"ftp://localhost", false},
        {"localhost:4999", false},
        {"127.0.0.1:4999", false},
        {"//localhost:4999", false},
        {"http://localhost.example.com", false},
        {"http://127.0.0.1@example.com/", false},
        {"http://[::2]:4999", false},
        {"http://[0:0:0:0:0:0:0:1]:4999", false},
        {"file:///tmp", false},
        {"http://local host", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& [text, accepted] : cases) {
        SCOPED_TRACE(text.value_or("<none>"));
        const auto url = LaunchConfiguration::validatedWorkbenchURL(text);
        ASSERT_EQ(url.has_value(), accepted);
        // Returned exactly as written.
        if (url) {
            EXPECT_EQ(url->absoluteString(), *text);
        }
    }
}

TEST(LaunchConfigurationTests, EqualityComparesEveryField) {
    const LaunchConfiguration shipped{std::nullopt, true, true};
    EXPECT_EQ(shipped, (LaunchConfiguration{std::nullopt, true, true}));
    EXPECT_NE(shipped, (LaunchConfiguration{std::nullopt, true, false}));
    EXPECT_NE(shipped, (LaunchConfiguration{std::nullopt, false, true}));
    EXPECT_NE(shipped, (LaunchConfiguration{nz::URL::parse("http://localhost:1"), true, true}));
}

}  // namespace
