/*
 * Exercises LockedScratchDirectory on the real filesystem. make creates a uniquely named,
 * owner-only directory under a parent and keeps a DirectoryLock on it until remove or destruction.
 * removeStale deletes leftover entries that match the prefix pattern and the owner and are not
 * locked. Outside builds files beyond the parent for symlinks to point at, and expectIntact shows
 * that neither removal nor the sweep followed those links. failure turns a PlatformFileError from
 * make into its errno so error cases compare as plain numbers.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Support/DirectoryLock.hpp"
#include "Support/LockedScratchDirectory.hpp"
#include "Support/PlatformFileError.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;

// Shared by make and removeStale, so the sweep recognises the names make produces; the sweep
// table's names are judged against it.
constexpr std::string_view prefix = "nz-scratch-";

// Reads the whole file; a missing file gives an empty string, so expectIntact reports a mismatch
// instead of throwing.
std::string contents(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A file and a directory of the user's beside the parent, for links to point at.
struct Outside {
    TemporaryDirectory root{"nz-scratch-outside"};
    Outside() {
        fs::create_directory(root / "directory");
        std::ofstream(root / "directory" / "inside") << "kept\n";
        std::ofstream(root / "file") << "the user's file\n";
    }
    // Compares exact contents, so a link target that was emptied, rewritten or deleted through a
    // link fails here.
    void expectIntact() const {
        EXPECT_EQ(contents(root / "directory" / "inside"), "kept\n");
        EXPECT_EQ(contents(root / "file"), "the user's file\n");
    }
};

// Returns 0 when make succeeds, dropping the made directory at once, and otherwise the errno
// carried by the PlatformFileError.
int failure(const fs::path& parent) {
    try {
        LockedScratchDirectory::make(parent, prefix);
        return 0;
    } catch (const PlatformFileError& error) {
        return error.errorNumber();
    }
}

TEST(LockedScratchDirectoryIntegrationTests, MakesAnOwnerOnlyDirectoryHeldUntilItIsRemoved) {
    const TemporaryDirectory parent("nz-scratch");
    const Outside outside;

    auto made = LockedScratchDirectory::make(parent.path(), prefix);
    ASSERT_TRUE(made);
    const auto name = made->path().filename().string();
    EXPECT_EQ(made->path().parent_path(), parent.path());
    EXPECT_TRUE(name.starts_with(prefix));
    // Six characters follow the prefix: with the 11-character prefix, a name is 17 characters
    // long.
    EXPECT_EQ(name.size(), prefix.size() + 6);
    // Exactly owner read, write and execute, with no group or other bits.
    EXPECT_EQ(fs::status(made->path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(made->owner(), ::geteuid());
    // The failed tryLock shows made still holds its lock.
    EXPECT_FALSE(DirectoryLock::tryLock(made->path()));

    // Its contents go with it; what links inside name stays.
    fs::create_directories(made->path() / "inner");
    std::ofstream(made->path() / "inner" / "file") << "made";
    fs::create_symlink(outside.root / "file", made->path() / "file-link");
    fs::create_directory_symlink(outside.root / "directory", made->path() / "inner" / "directory-link");
    // Removal deletes the tree and the links themselves but not what they point at, as
    // expectIntact checks below.
    made->remove();
    EXPECT_FALSE(fs::exists(fs::symlink_status(made->path())));
    outside.expectIntact();
    // A second remove on a directory already gone is expected to return quietly.
    made->remove();

    // No parent, or a file where the parent should be.
    std::ofstream(parent / "file") << "a file";
    // Errors surface as PlatformFileError with the system errno; an empty parent path is treated
    // as missing.
    EXPECT_EQ(failure(parent / "missing"), ENOENT);
    EXPECT_EQ(failure(parent / "file"), ENOTDIR);
    EXPECT_EQ(failure(fs::path()), ENOENT);
}

TEST(LockedScratchDirectoryIntegrationTests, LeavesWhatTookItsPlaceAndWhatItDroppedWithoutRemoving) {
    const TemporaryDirectory parent("nz-scratch");

    // Moved away while held, with another directory at its path since: that one is not its own.
    auto moved = LockedScratchDirectory::make(parent.path(), prefix);
    ASSERT_TRUE(moved);
    const auto path = moved->path();
    // Renaming while held, then making a new directory at the old path, checks that remove
    // recognises its own directory rather than going by the path.
    fs::rename(path, parent / "moved");
    fs::create_directory(path);
    std::ofstream(path / "other") << "another's";
    moved->remove();
    EXPECT_TRUE(fs::exists(path / "other"));
    EXPECT_TRUE(fs::is_directory(parent / "moved"));
    // The moved directory is unlocked afterwards, so remove released its lock even though it
    // deleted nothing.
    EXPECT_TRUE(DirectoryLock::tryLock(parent / "moved"));

    // Dropped without remove(): released, and stale for the next sweep.
    std::optional<fs::path> dropped;
    {
        // Destroyed at the end of this block without remove: the directory stays but the lock
        // goes, as the next checks show.
        auto made = LockedScratchDirectory::make(parent.path(), prefix);
        ASSERT_TRUE(made);
        dropped = made->path();
    }
    ASSERT_TRUE(fs::is_directory(*dropped));
    EXPECT_TRUE(DirectoryLock::tryLock(*dropped));
    LockedScratchDirectory::removeStale(parent.path(), prefix, ::geteuid());
    EXPECT_FALSE(fs::exists(*dropped));
}

TEST(LockedScratchDirectoryIntegrationTests, SweepsOnlyUnheldRealDirectoriesOfItsPatternAndOwner) {
    // sweeper means the entry is the current effective user's and the sweep asks for that user;
    // anotherBySweep means the sweep asks for a different uid; anotherOnDisk means the entry
    // itself is handed to another uid.
    enum class Owner { sweeper, anotherBySweep, anotherOnDisk };
    // removed is the expected outcome of the sweep, and held keeps a DirectoryLock on the entry
    // while it runs.
    struct Case {
        std::string name;
        std::function<void(const fs::path& entry, const fs::path& outside)> make;
        bool removed;
        Owner owner = Owner::sweeper;
        bool held = false;
    };
    const auto directory = [](const fs::path& entry, const fs::path&) { fs::create_directory(entry); };
    // Accepted names have exactly six ASCII letters or digits after the prefix; the rejected ones
    // differ in length, contain '.', '_' or '-', carry non-ASCII bytes, or lack the exact prefix.
    const std::vector<Case> cases{
        {"nz-scratch-Ab12cd", directory, true},
        // A killed run's directory with its files, and links out of it.
        {"nz-scratch-000000",
         [](const fs::path& entry, const fs::path& outside) {
             fs::create_directories(entry / "inner");
             std::ofstream(entry / "inner" / "agent.sock") << "stale";
             fs::create_symlink(outside / "file", entry / "link");
             fs::create_directory_symlink(outside / "directory", entry / "inner" / "directory-link");
         },
         true},
        // Held by a running instance.
        {"nz-scratch-a1B2c3", directory, false, Owner::sweeper, true},
        // Links named like ours, to a directory or a file that is not ours to remove.
        {"nz-scratch-LiNk00",
         [](const fs::path& entry, const fs::path& outside) {
             // The entry itself is a symlink, so it must be neither removed nor followed into its
             // target.
             fs::create_directory_symlink(outside / "directory", entry);
         },
         false},
        {"nz-scratch-Link01",
         [](const fs::path& entry, const fs::path& outside) { fs::create_symlink(outside / "file", entry); }, false},
        {"nz-scratch-FiLe00", [](const fs::path& entry, const fs::path&) { std::ofstream(entry) << "a file"; }, false},
        // Names that are not ours.
        {"nz-scratch-", directory, false},
        {"nz-scratch-abc", directory, false},
        {"nz-scratch-abcdefg", directory, false},
        {"nz-scratch-ab.d_f", directory, false},
        {"nz-scratch-ab_d-1", directory, false},
        {"nz-scratch-ab\xc3\xa9"
         "cd",
         directory, false},
        {"other-a1B2c3", directory, false},
        {"nz-scratcha1B2c3", directory, false},
        // Another user's.
        {"nz-scratch-0ther0", directory, false, Owner::anotherBySweep},
        {"nz-scratch-0ther1", directory, false, Owner::anotherOnDisk},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Only root can give a directory to another user.
        if (testCase.owner == Owner::anotherOnDisk && ::geteuid() != 0) continue;
        // A fresh parent and outside for each case keep one case's leftovers from affecting
        // another.
        const TemporaryDirectory parent("nz-sweep");
        const Outside outside;
        const auto entry = parent / testCase.name;
        testCase.make(entry, outside.root.path());
        if (testCase.owner == Owner::anotherOnDisk) {
            ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
        }
        // Lives to the end of the iteration, so the lock is held throughout removeStale.
        std::optional<DirectoryLock> holder;
        if (testCase.held) {
            holder = DirectoryLock::tryLock(entry);
            ASSERT_TRUE(holder);
        }
        // Adding 1 for anotherBySweep asks for a uid the entries do not have: with euid 1000, the
        // sweep asks for 1001.
        const uid_t owner = ::geteuid() + (testCase.owner == Owner::anotherBySweep ? 1 : 0);

        LockedScratchDirectory::removeStale(parent.path(), prefix, owner);

        // symlink_status checks the entry itself, so a link counts as present whatever its target.
        EXPECT_EQ(fs::exists(fs::symlink_status(entry)), !testCase.removed);
        outside.expectIntact();
    }

    // A parent that does not exist is fine.
    const TemporaryDirectory parent("nz-sweep");
    // Must return without throwing.
    LockedScratchDirectory::removeStale(parent / "missing", prefix, ::geteuid());
}

}  // namespace
}  // namespace nz
