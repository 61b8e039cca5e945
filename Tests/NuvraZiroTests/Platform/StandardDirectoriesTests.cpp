/*
 * Checks how the standard directories choose the support and caches locations. Each case feeds a
 * fixed variable map and a password-database home into the directory object, then compares both
 * paths or checks that they are absent. The table fixes the order: XDG variable first, then HOME,
 * then the password home, with relative or empty values skipped at each step.
 */
#include "Platform/StandardDirectories.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Variables = std::map<std::string, std::string>;

// Builds the object with two injected lookups, so no real environment is read. The first lookup
// answers from a copy of the map, and the second always returns the given password home.
nz::StandardDirectories directoriesWith(Variables variables, std::optional<std::string> passwordHome) {
    return nz::StandardDirectories(
        [variables](const std::string& name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        },
        [passwordHome] { return passwordHome; });
}

TEST(StandardDirectoriesTests, XDGVariablesThenHome) {
    struct Case {
        const char* name;
        Variables variables;
        std::optional<std::string> passwordHome;
        std::optional<std::string> support;
        std::optional<std::string> caches;
    };
    // In the first case the trailing slash of /x/cache/ is dropped, and HOME's /home/u/ shows the
    // same trim before .local/share or .cache is appended.
    const std::vector<Case> cases{
        // clang-format off
        {"XDG variables", {{"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache/"}, {"HOME", "/home/u"}},
         std::nullopt, "/x/data", "/x/cache"},
        {"HOME fallback", {{"HOME", "/home/u"}}, "/pw", "/home/u/.local/share", "/home/u/.cache"},
        {"relative and empty XDG values are ignored",
         {{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", ""}, {"HOME", "/home/u/"}}, std::nullopt,
         "/home/u/.local/share", "/home/u/.cache"},
        {"password database when HOME is unset", {}, "/pw/home", "/pw/home/.local/share", "/pw/home/.cache"},
        {"password database when HOME is relative", {{"HOME", "home"}}, "/pw", "/pw/.local/share", "/pw/.cache"},
        {"nothing absolute anywhere", {{"HOME", ""}}, "relative", std::nullopt, std::nullopt},
        // clang-format on
    };
    // SCOPED_TRACE tags every failure inside the loop with the case name, so a table row can be
    // found without an index.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto directories = directoriesWith(c.variables, c.passwordHome);
        const auto support = directories.applicationSupportDirectory();
        const auto caches = directories.cachesDirectory();
        // Presence is asserted first so the dereferences below never touch an empty optional. The
        // last case expects both to be absent because neither HOME nor the password home is
        // absolute.
        ASSERT_EQ(support.has_value(), c.support.has_value());
        ASSERT_EQ(caches.has_value(), c.caches.has_value());
        if (support) {
            EXPECT_EQ(support->path(), *c.support);
            // The support URL must also be marked as a directory path, not just match the text.
            EXPECT_TRUE(support->hasDirectoryPath());
        }
        if (caches) {
            EXPECT_EQ(caches->path(), *c.caches);
        }
    }
}

}  // namespace
