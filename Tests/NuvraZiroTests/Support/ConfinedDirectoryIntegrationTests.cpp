/*
 * Integration tests for ConfinedDirectory against a real temporary tree, run once for each
 * Resolution, kernel and walk. Fixture builds a tree with nested real directories, a regular file
 * and two directory links that point outside it. Each test then checks that openDirectory,
 * makeDirectories and removeBeneath stay under the root and never pass through a link. failure
 * turns a thrown PlatformFileError into its errno, so expected outcomes can be listed as numbers.
 */
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DescribedErrorPrinting.hpp"
#include "Support/ConfinedDirectory.hpp"
#include "Support/PlatformFileError.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

using test::TemporaryDirectory;

// The error number a call fails with; 0 when it succeeds.
template <typename Call>
int failure(Call call) {
    // Any exception other than PlatformFileError passes through and fails the test.
    try {
        call();
        return 0;
    } catch (const PlatformFileError& error) {
        return error.errorNumber();
    }
}

// A tree with a real directory, a file and links to a directory beside the tree.
struct Fixture {
    TemporaryDirectory root{"nz-confined"};
    std::filesystem::path tree = root / "tree";
    std::filesystem::path outside = root / "outside";
    Fixture() {
        std::filesystem::create_directories(tree / "a" / "b");
        std::filesystem::create_directories(outside / "inner");
        std::ofstream(outside / "kept") << "kept";
        std::ofstream(tree / "file") << "file";
        // One link sits at the top and one a level down, both pointing at outside, so a link must
        // be refused at any depth and not only as the first component.
        std::filesystem::create_directory_symlink(outside, tree / "link");
        std::filesystem::create_directory_symlink(outside, tree / "a" / "link");
    }
};

const std::vector<ConfinedDirectory::Resolution> resolutions{ConfinedDirectory::Resolution::kernel,
                                                             ConfinedDirectory::Resolution::walk};

TEST(ConfinedDirectoryIntegrationTests, OpensOnlyRealDirectoriesBeneathTheRoot) {
    struct Case {
        std::string path;
        // The two resolutions may report a link differently, so a case can accept either ELOOP or
        // ENOTDIR.
        std::vector<int> errors;  // any of these; {0} for success
    };
    // The empty path opens the root itself. An absolute path, any dot-dot (even one that would end
    // up beside the tree), a doubled slash or a leading dot component is refused with EINVAL.
    const std::vector<Case> cases{
        {"", {0}},
        {"a/b", {0}},
        {"link", {ELOOP, ENOTDIR}},
        {"link/inner", {ELOOP, ENOTDIR}},
        {"a/link/inner", {ELOOP, ENOTDIR}},
        {"file", {ENOTDIR}},
        {"file/x", {ENOTDIR}},
        {"missing/x", {ENOENT}},
        {"..", {EINVAL}},
        {"a/../../outside", {EINVAL}},
        {"/tmp", {EINVAL}},
        {"a//b", {EINVAL}},
        {"./a", {EINVAL}},
    };
    Fixture fixture;
    for (const auto resolution : resolutions) {
        // Both resolutions can share one fixture because openDirectory only reads.
        const ConfinedDirectory directory(fixture.tree, resolution);
        for (const auto& testCase : cases) {
            SCOPED_TRACE(testCase.path + (resolution == ConfinedDirectory::Resolution::walk ? " (walk)" : ""));
            const int error = failure([&] { directory.openDirectory(testCase.path); });
            EXPECT_NE(std::find(testCase.errors.begin(), testCase.errors.end(), error), testCase.errors.end()) << error;
        }
    }
}

TEST(ConfinedDirectoryIntegrationTests, MakesMissingDirectoriesButNeverThroughALink) {
    for (const auto resolution : resolutions) {
        SCOPED_TRACE(resolution == ConfinedDirectory::Resolution::walk ? "walk" : "kernel");
        // Each resolution gets a fresh fixture, since the first pass creates a/new/deeper and the
        // second must create it again to report it.
        Fixture fixture;
        const ConfinedDirectory directory(fixture.tree, resolution);
        std::vector<std::string> made;
        const auto record = [&](std::string_view path) { made.emplace_back(path); };

        // record gets each directory as it is created, shallowest first, and never one that
        // already existed, such as a.
        EXPECT_TRUE(directory.makeDirectories("a/new/deeper", 0700, record));
        EXPECT_EQ(made, (std::vector<std::string>{"a/new", "a/new/deeper"}));
        // The requested 0700 mode shows up on the new directory as owner_all.
        EXPECT_EQ(std::filesystem::status(fixture.tree / "a" / "new" / "deeper").permissions(),
                  std::filesystem::perms::owner_all);
        made.clear();
        for (const char* throughLink : {"link/new", "a/link/new"}) {
            const int error = failure([&] { directory.makeDirectories(throughLink, 0700, record); });
            EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << throughLink << ": " << error;
        }
        EXPECT_EQ(failure([&] { directory.makeDirectories("file/new", 0700, record); }), ENOTDIR);
        // None of the refused attempts created anything, and nothing appeared inside the link
        // target.
        EXPECT_TRUE(made.empty());
        EXPECT_FALSE(std::filesystem::exists(fixture.outside / "new"));
    }
}

TEST(ConfinedDirectoryIntegrationTests, RemovesATreeWithoutFollowingItsLinks) {
    Fixture fixture;
    // The root is the temporary directory itself, so tree and outside beside it can both be
    // reached by name through the descriptor; the default resolution is used.
    const ConfinedDirectory directory(fixture.root.path());
    removeBeneath(directory.descriptor(), "tree");
    // Removing a name that does not exist is expected not to throw.
    removeBeneath(directory.descriptor(), "missing");

    EXPECT_FALSE(std::filesystem::exists(fixture.tree));
    // The links inside tree were removed as links, and the directory they pointed at survives with
    // its contents.
    EXPECT_TRUE(std::filesystem::exists(fixture.outside / "inner"));
    EXPECT_TRUE(std::filesystem::exists(fixture.outside / "kept"));
    auto names = directoryNames(directory.descriptor());
    std::sort(names.begin(), names.end());
    // Once tree is gone, only outside is left in the root.
    EXPECT_EQ(names, std::vector<std::string>{"outside"});
}

}  // namespace
}  // namespace nz
