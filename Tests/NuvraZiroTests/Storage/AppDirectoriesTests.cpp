/*
 * Checks how AppDirectories builds its folders and how AppDirectoriesError behaves. rooted takes a
 * support base and a caches base and appends the product folder to each. The runtime and web
 * folders are then computed beneath those two whenever they are asked for, while the memberwise
 * constructor keeps the folders it is given. system reads the user folders through a
 * StandardDirectories built from an environment lookup and a second callback, and throws a
 * separate error case for each folder it cannot find. Errors compare and hash by case.
 */
#include "Storage/AppDirectories.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

namespace {

using nz::AppDirectories;
using nz::AppDirectoriesError;
using nz::URL;

TEST(AppDirectoriesTests, DerivedDirectoriesLieUnderTheProductFolders) {
    // Paths under /nonexistent keep the test away from real folders; rooted only builds URLs here,
    // so nothing has to exist.
    const auto directories =
        AppDirectories::rooted(URL::fileURL("/nonexistent/support", true), URL::fileURL("/nonexistent/caches", true));
    EXPECT_EQ(directories.applicationSupportDirectory.path(), "/nonexistent/support/Nuvra Ziro");
    EXPECT_EQ(directories.cacheDirectory.path(), "/nonexistent/caches/Nuvra Ziro");
    EXPECT_EQ(directories.runtimeSupportDirectory().path(), "/nonexistent/support/Nuvra Ziro/Runtime");
    EXPECT_EQ(directories.runtimeCodexHomeDirectory().path(), "/nonexistent/support/Nuvra Ziro/Runtime/CodexHome");
    EXPECT_EQ(directories.runtimeWorkDirectory().path(), "/nonexistent/support/Nuvra Ziro/Runtime/Work");
    EXPECT_EQ(directories.webCacheDirectory().path(), "/nonexistent/caches/Nuvra Ziro/Web");
    // Every derived URL must stay a file URL marked as a directory, so that later appends nest
    // beneath it rather than replacing its last component.
    for (const auto& url : {directories.applicationSupportDirectory, directories.cacheDirectory,
                            directories.runtimeSupportDirectory(), directories.runtimeCodexHomeDirectory(),
                            directories.runtimeWorkDirectory(), directories.webCacheDirectory()}) {
        EXPECT_TRUE(url.isFileURL()) << url.absoluteString();
        EXPECT_TRUE(url.hasDirectoryPath()) << url.absoluteString();
    }

    // The memberwise form takes its directories as they are.
    const AppDirectories given{URL::fileURL("/a", true), URL::fileURL("/b", true)};
    EXPECT_EQ(given.applicationSupportDirectory, URL::fileURL("/a", true));
    EXPECT_EQ(given.runtimeSupportDirectory().path(), "/a/Runtime");
    // given holds /a and /b as its bases, while directories holds the bases with the product
    // folder added, so the two compare unequal.
    EXPECT_NE(given, directories);
}

TEST(AppDirectoriesTests, SystemNeedsBothUserFolders) {
    // The lookup answers only the two XDG names and returns nullopt for everything else, HOME
    // included, so nothing under the home folder can fill a gap. The second callback also returns
    // nothing.
    const auto directoriesWith = [](std::optional<std::string> dataHome, std::optional<std::string> cacheHome) {
        return nz::StandardDirectories(
            [=](const std::string& name) -> std::optional<std::string> {
                if (name == "XDG_DATA_HOME") return dataHome;
                if (name == "XDG_CACHE_HOME") return cacheHome;
                return std::nullopt;  // no HOME
            },
            [] { return std::optional<std::string>(); });
    };
    // Turns the outcome of system into a value, either the caught error or nullopt when nothing is
    // thrown, so each case can be compared with EXPECT_EQ.
    const auto errorOf = [](const nz::StandardDirectories& standardDirectories) -> std::optional<AppDirectoriesError> {
        try {
            (void)AppDirectories::system(standardDirectories);
        } catch (const AppDirectoriesError& error) {
            return error;
        }
        return std::nullopt;
    };
    // A missing data home alone gives applicationSupportUnavailable, a missing cache home alone
    // gives cachesUnavailable, and with both present the call succeeds.
    EXPECT_EQ(errorOf(directoriesWith(std::nullopt, "/nonexistent/c")),
              AppDirectoriesError(AppDirectoriesError::Case::applicationSupportUnavailable));
    EXPECT_EQ(errorOf(directoriesWith("/nonexistent/d", std::nullopt)),
              AppDirectoriesError(AppDirectoriesError::Case::cachesUnavailable));
    EXPECT_EQ(errorOf(directoriesWith("/nonexistent/d", "/nonexistent/c")), std::nullopt);
}

TEST(AppDirectoriesTests, ErrorsHaveTheGenericDescription) {
    using Case = AppDirectoriesError::Case;
    EXPECT_EQ(AppDirectoriesError(Case::applicationSupportUnavailable).description(),
              "The operation couldn’t be completed. (NuvraZiro.AppDirectoriesError error 0.)");
    EXPECT_EQ(AppDirectoriesError(Case::legacyDirectoryMigrationFailed).description(),
              "The operation couldn’t be completed. (NuvraZiro.AppDirectoriesError error 3.)");
    // The two equal unsafeLegacyDirectory errors collapse into one set entry, so the size is 2.
    // This needs a std::hash and an equality that agree.
    std::unordered_set<AppDirectoriesError> errors{AppDirectoriesError(Case::unsafeLegacyDirectory),
                                                   AppDirectoriesError(Case::unsafeLegacyDirectory),
                                                   AppDirectoriesError(Case::cachesUnavailable)};
    EXPECT_EQ(errors.size(), 2u);
}

}  // namespace
