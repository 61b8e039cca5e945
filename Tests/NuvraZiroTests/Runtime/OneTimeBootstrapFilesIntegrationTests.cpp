/*
 * Exercises OneTimeBootstrapFiles against a real temporary directory. It covers how per-start file
 * names are formed and how a file is created owner-only and flushed together with its directory.
 * It checks that creation refuses existing entries, symbolic links, and directories of another
 * owner or reached through a link. It also covers how removal and the leftover sweep delete only
 * matching regular files of the given owner. The fixture makes a fresh State directory with mode
 * 0700 and clears the flush record before each test, so wasFlushed sees only that test's flushes.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FlushRecorder.hpp"
#include "Runtime/OneTimeBootstrapFiles.hpp"
#include "RuntimeFilesystemChecks.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;
using test::directoryURL;
using test::forgetFlushes;
using test::permissions;
using test::refusedAsUnsafe;
using test::wasFlushed;

// Reads the whole file as bytes; the tests use it to show that a refused call left existing
// contents untouched.
std::string contentsOf(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

class OneTimeBootstrapFilesTests : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(state);
        ::chmod(state.c_str(), 0700);
        forgetFlushes();
    }

    test::TemporaryDirectory temporary{"nz-bootstrap-files"};
    // The effective uid is what created files must carry; owner + 1 gives a uid that does not
    // match the directory or files.
    const std::uint32_t owner = ::geteuid();
    const fs::path state = temporary / "State";
    const fs::path tokenFile = state / "runtime-token-0123.txt";
};

TEST_F(OneTimeBootstrapFilesTests, AreNamedAfterTheStartInTheStateDirectory) {
    // named places the start identifier between the fixed prefix and the extension: "0123abc"
    // gives runtime-token-0123abc.txt and runtime-credentials-0123abc.json inside the state
    // directory.
    const auto files = OneTimeBootstrapFiles::named(directoryURL(state), "0123abc");
    EXPECT_EQ(files.tokenFileURL.path(), (state / "runtime-token-0123abc.txt").string());
    EXPECT_EQ(files.credentialFileURL.path(), (state / "runtime-credentials-0123abc.json").string());
}

TEST_F(OneTimeBootstrapFilesTests, IsCreatedWholeOwnerOnlyAndFlushed) {
    const std::string contents(44, 'T');
    OneTimeBootstrapFiles::create(URL::fileURL(tokenFile.string()), contents, owner);
    const auto status = test::entryStatus(tokenFile);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so any bit beyond 0600
    // fails the comparison.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // A link count of 1 means the new file has no second hard link.
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_uid, owner);
    EXPECT_EQ(contentsOf(tokenFile), contents);
    EXPECT_TRUE(wasFlushed(tokenFile));
    // The directory must be flushed too, so the new entry itself is durable and not only the
    // file's data.
    EXPECT_TRUE(wasFlushed(state));
}

TEST_F(OneTimeBootstrapFilesTests, IsNeverCreatedOverAnExistingEntryOrThroughALink) {
    std::ofstream(tokenFile) << "present";
    EXPECT_TRUE(
        refusedAsUnsafe([&] { OneTimeBootstrapFiles::create(URL::fileURL(tokenFile.string()), "new", owner); }));
    EXPECT_EQ(contentsOf(tokenFile), "present");

    const auto victim = temporary / "victim";
    std::ofstream(victim) << "untouched";
    const auto linkToFile = state / "runtime-credentials-1.json";
    // The link points outside the state directory; following it would overwrite the victim file,
    // which must keep "untouched".
    fs::create_symlink(victim, linkToFile);
    EXPECT_TRUE(
        refusedAsUnsafe([&] { OneTimeBootstrapFiles::create(URL::fileURL(linkToFile.string()), "{}", owner); }));
    EXPECT_EQ(contentsOf(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(linkToFile));

    const auto dangling = state / "runtime-credentials-2.json";
    // The dangling link's target does not exist, so following it would create a new file there;
    // the test checks that nothing appears.
    fs::create_symlink(temporary / "would-be-created", dangling);
    EXPECT_TRUE(refusedAsUnsafe([&] { OneTimeBootstrapFiles::create(URL::fileURL(dangling.string()), "{}", owner); }));
    EXPECT_FALSE(fs::exists(temporary / "would-be-created"));
}

TEST_F(OneTimeBootstrapFilesTests, NeedsAnOwnerOnlyDirectoryOfTheOwner) {
    // An owner that differs from the directory's owner is refused before anything is written.
    EXPECT_TRUE(
        refusedAsUnsafe([&] { OneTimeBootstrapFiles::create(URL::fileURL(tokenFile.string()), "x", owner + 1); }));
    EXPECT_FALSE(fs::exists(tokenFile));

    const auto linkedDirectory = temporary / "LinkedState";
    // The linked path resolves to the valid state directory, yet creation through it is still
    // refused.
    fs::create_directory_symlink(state, linkedDirectory);
    EXPECT_TRUE(refusedAsUnsafe([&] {
        OneTimeBootstrapFiles::create(URL::fileURL((linkedDirectory / "runtime-token-1.txt").string()), "x", owner);
    }));
    EXPECT_FALSE(fs::exists(state / "runtime-token-1.txt"));

    // A loose directory of the owner is tightened first, then used.
    ::chmod(state.c_str(), 0755);
    OneTimeBootstrapFiles::create(URL::fileURL(tokenFile.string()), "x", owner);
    EXPECT_EQ(permissions(state), 0700u);
}

TEST_F(OneTimeBootstrapFilesTests, RemovalDeletesBothFilesAndFlushesOnlyWhenSomethingWentAway) {
    const auto credentialFile = state / "runtime-credentials-0123.json";
    OneTimeBootstrapFiles::create(URL::fileURL(tokenFile.string()), "t", owner);
    OneTimeBootstrapFiles::create(URL::fileURL(credentialFile.string()), "{}", owner);

    forgetFlushes();
    // remove takes every URL to delete plus the expected owner, and deletes all of them in one
    // call.
    OneTimeBootstrapFiles::remove({URL::fileURL(tokenFile.string()), URL::fileURL(credentialFile.string())}, owner);
    EXPECT_FALSE(fs::exists(tokenFile));
    EXPECT_FALSE(fs::exists(credentialFile));
    EXPECT_TRUE(wasFlushed(state));

    forgetFlushes();
    // A second removal finds nothing, does not throw, and skips the directory flush because no
    // entry went away.
    OneTimeBootstrapFiles::remove({URL::fileURL(tokenFile.string()), URL::fileURL(credentialFile.string())}, owner);
    EXPECT_FALSE(wasFlushed(state));
    // An empty list is accepted as a no-op.
    OneTimeBootstrapFiles::remove({}, owner);
}

// The app died between writing its one-time files and removing them: the next start sweeps
// them away, and nothing else of the directory.
TEST_F(OneTimeBootstrapFilesTests, LeftoversOfAnEarlierStartAreSweptAndNothingElse) {
    // Three leftovers from two different start identifiers; the sweep must return exactly 3.
    const std::vector<fs::path> leftovers{
        state / "runtime-token-0123abc.txt",
        state / "runtime-credentials-0123abc.json",
        state / "runtime-token-ffff.txt",
    };
    for (const auto& file : leftovers) {
        OneTimeBootstrapFiles::create(URL::fileURL(file.string()), "secret", owner);
    }
    const auto victim = temporary / "victim";
    std::ofstream(victim) << "untouched";
    const auto link = state / "runtime-token-1.txt";
    fs::create_symlink(victim, link);
    // Each kept name fails the pattern in one way: an empty id, an uppercase id, an extra suffix,
    // the wrong extension for credentials, a dot in the id, or an unrelated name.
    const std::vector<fs::path> kept{
        state / "runtime-token-.txt",        state / "runtime-token-ABC.txt", state / "runtime-token-1.txt.bak",
        state / "runtime-credentials-1.txt", state / "runtime-token-a.b.txt", state / "runtime.log",
    };
    for (const auto& file : kept) std::ofstream(file) << "keep";
    // A directory whose name matches the credential pattern is not removed, because only regular
    // files are swept.
    fs::create_directory(state / "runtime-credentials-9.json");

    forgetFlushes();
    EXPECT_EQ(OneTimeBootstrapFiles::removeLeftovers(directoryURL(state), OneTimeBootstrapFiles::namePatterns(), owner),
              leftovers.size());
    // symlink_status is used so that a link left at a removed path would still count as existing.
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    // runtime-token-1.txt matches the pattern, but it is a symbolic link, so it is kept and its
    // target stays intact.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contentsOf(victim), "untouched");
    EXPECT_TRUE(fs::is_directory(state / "runtime-credentials-9.json"));
    EXPECT_TRUE(wasFlushed(state));

    // Another owner's files and a directory of another owner are left alone.
    OneTimeBootstrapFiles::create(URL::fileURL(leftovers.front().string()), "secret", owner);
    // Sweeping as another uid removes nothing and returns 0, even though the file matches the
    // pattern.
    EXPECT_EQ(
        OneTimeBootstrapFiles::removeLeftovers(directoryURL(state), OneTimeBootstrapFiles::namePatterns(), owner + 1),
        0u);
    EXPECT_TRUE(fs::exists(leftovers.front()));
    // A linked directory is not entered.
    const auto linkedDirectory = temporary / "LinkedState";
    fs::create_directory_symlink(state, linkedDirectory);
    // A directory reached through a link is not entered, so the count is 0 and the real leftover
    // survives.
    EXPECT_EQ(OneTimeBootstrapFiles::removeLeftovers(directoryURL(linkedDirectory),
                                                     OneTimeBootstrapFiles::namePatterns(), owner),
              0u);
    EXPECT_TRUE(fs::exists(leftovers.front()));
}

}  // namespace
}  // namespace nz
