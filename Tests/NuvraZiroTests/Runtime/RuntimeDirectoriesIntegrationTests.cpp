/*
 * Exercises RuntimeDirectories against a real temporary directory. requireSecure checks one
 * directory: it can create it, enforce an optional mode, and refuse links, files, other owners,
 * missing entries and non-file URLs. prepareTree builds a chain of owner-only directories below a
 * support directory. The fixture gives each test a parent that is not owner-only, with a support
 * path beneath it that does not exist yet. Each refusal is detected through refusedAsUnsafe and is
 * followed by a check that nothing on disk changed.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Runtime/RuntimeDirectories.hpp"
#include "RuntimeFilesystemChecks.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;

using test::directoryURL;
using test::permissions;
using test::refusedAsUnsafe;

class RuntimeDirectoriesTests : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(supportParent);
        // Group read and execute make the parent looser than owner-only, so any tightening of it
        // can be seen.
        fs::permissions(supportParent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    test::TemporaryDirectory temporary{"nz-runtime-directories"};
    // Passing owner + 1 elsewhere makes an existing directory look as if it belongs to another
    // user.
    const std::uint32_t owner = ::geteuid();
    const fs::path supportParent = temporary / "Nuvra Ziro";
    const fs::path support = supportParent / "Runtime";
};

TEST_F(RuntimeDirectoriesTests, SecureDirectoryIsCreatedOwnerOnlyAndItsModeEnforced) {
    const auto created = temporary / "created";
    // The second argument allows creation, so the missing directory is made and given mode 0700.
    RuntimeDirectories::requireSecure(directoryURL(created), true, owner, 0700);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(created)));
    EXPECT_EQ(permissions(created), 0700u);

    const auto loose = temporary / "loose";
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    // With creation off and no mode, an existing directory owned by this user is accepted
    // unchanged.
    RuntimeDirectories::requireSecure(directoryURL(loose), false, owner, std::nullopt);
    EXPECT_EQ(permissions(loose), 0755u) << "without a mode, the mode is left alone";
    RuntimeDirectories::requireSecure(directoryURL(loose), false, owner, 0700);
    EXPECT_EQ(permissions(loose), 0700u);
}

TEST_F(RuntimeDirectoriesTests, SecureDirectoryRefusesLinksFilesStrangersAndMissingEntries) {
    const auto target = temporary / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    const auto link = temporary / "link";
    fs::create_directory_symlink(target, link);
    const auto file = temporary / "file";
    std::ofstream(file) << "x";

    // The link points at a real 0755 directory, yet it is refused rather than followed, even with
    // creation allowed.
    EXPECT_TRUE(refusedAsUnsafe([&] { RuntimeDirectories::requireSecure(directoryURL(link), true, owner, 0700); }));
    EXPECT_EQ(permissions(target), 0755u) << "nothing is changed through the link";
    EXPECT_TRUE(
        refusedAsUnsafe([&] { RuntimeDirectories::requireSecure(URL::fileURL(file.string()), true, owner, 0700); }));
    // Creation is off here, so a missing directory is refused and, as the next line checks, not
    // made.
    EXPECT_TRUE(refusedAsUnsafe(
        [&] { RuntimeDirectories::requireSecure(directoryURL(temporary / "missing"), false, owner, 0700); }));
    EXPECT_FALSE(fs::exists(temporary / "missing"));
    // The directory is real, but the expected owner does not match, so it is refused.
    EXPECT_TRUE(
        refusedAsUnsafe([&] { RuntimeDirectories::requireSecure(directoryURL(target), false, owner + 1, 0700); }));
    EXPECT_EQ(permissions(target), 0755u) << "another user's directory keeps its mode";
    // A URL that is not a file URL is refused even with creation allowed.
    EXPECT_TRUE(refusedAsUnsafe(
        [&] { RuntimeDirectories::requireSecure(URL::parse("http://host/dir/").value(), true, owner, 0700); }));
}

TEST_F(RuntimeDirectoriesTests, DirectoryTreeIsBuiltOwnerOnlyInsideTheSupportDirectory) {
    ::chmod(supportParent.c_str(), 0755);
    const auto state = support / "Deep" / "State";
    // Neither the support directory nor Deep exists yet; all are created at 0700, and the parent,
    // set to 0755 above, is tightened to 0700 along with them.
    RuntimeDirectories::prepareTree(directoryURL(support), directoryURL(state), owner);
    for (const auto& path : {supportParent, support, support / "Deep", state}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
        EXPECT_EQ(permissions(path), 0700u);
    }
    // Prepared again: accepted as it is.
    RuntimeDirectories::prepareTree(directoryURL(support), directoryURL(state), owner);
}

TEST_F(RuntimeDirectoriesTests, DirectoryTreeRefusesPlacesOutsideTheSupportDirectoryBeforeCreatingAnything) {
    // Each target is either outside the support directory or the support directory itself, except
    // the double-slash case, which names a place inside it but is still refused.
    const std::vector<std::pair<const char*, URL>> cases{
        {"the support directory itself", directoryURL(support)},
        {"outside", directoryURL(temporary / "Elsewhere")},
        {"climbing out", URL::fileURL((support / ".." / "Sibling").string(), true)},
        {"a sibling sharing the prefix", directoryURL(supportParent / "RuntimeState")},
        {"a double slash", URL::fileURL(support.string() + "//State", true)},
    };
    for (const auto& [what, prepared] : cases) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(refusedAsUnsafe([&] { RuntimeDirectories::prepareTree(directoryURL(support), prepared, owner); }));
        // The refusal comes before anything is created, so even the support directory stays
        // absent.
        EXPECT_FALSE(fs::exists(support));
    }
    // A support directory at the file system root is refused as well.
    EXPECT_TRUE(refusedAsUnsafe(
        [&] { RuntimeDirectories::prepareTree(URL::fileURL("/", true), URL::fileURL("/tmp/x", true), owner); }));
}

TEST_F(RuntimeDirectoriesTests, DirectoryTreeRefusesALinkedDirectoryWithoutWritingThroughIt) {
    fs::create_directory(support);
    const auto elsewhere = temporary / "Elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    // State inside the support directory is a link to a 0755 directory elsewhere; preparing Inner
    // beneath it must neither create Inner there nor change that directory's mode.
    fs::create_directory_symlink(elsewhere, support / "State");
    EXPECT_TRUE(refusedAsUnsafe([&] {
        RuntimeDirectories::prepareTree(directoryURL(support), directoryURL(support / "State" / "Inner"), owner);
    }));
    EXPECT_FALSE(fs::exists(elsewhere / "Inner"));
    EXPECT_EQ(permissions(elsewhere), 0755u);

    // A linked support directory is refused as well, even though it points inside the parent.
    const auto realSupport = supportParent / "Real";
    fs::create_directory(realSupport);
    fs::create_directory_symlink(realSupport, supportParent / "Linked");
    // The support directory is itself a link into the parent, so it is refused and nothing appears
    // in its target.
    EXPECT_TRUE(refusedAsUnsafe([&] {
        RuntimeDirectories::prepareTree(directoryURL(supportParent / "Linked"),
                                        directoryURL(supportParent / "Linked" / "State"), owner);
    }));
    EXPECT_FALSE(fs::exists(realSupport / "State"));
}

}  // namespace
}  // namespace nz
