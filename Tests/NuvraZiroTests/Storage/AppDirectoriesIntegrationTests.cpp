/*
 * Integration tests for moving a legacy-named data directory to its new name under two roots, one
 * for application support and one for caches, inside a private temporary directory.
 * rootedMigratingLegacy takes both roots and a FileManager, whose members tests replace to inject
 * failures, races or another user ID. The tests fix that the move runs only while the new
 * directory is absent, and that links, files and foreign-owned directories are refused and left in
 * place. They also fix that a support failure stops before the caches root, and that concurrent
 * callers all succeed.
 */
#include "Storage/AppDirectories.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using nz::AppDirectories;
using nz::AppDirectoriesError;
using Case = AppDirectoriesError::Case;

// Two roots (Application Support and Caches) in a private temporary directory.
class AppDirectoriesMigrationTest : public testing::Test {
protected:
    fs::path supportRoot() const { return temporary_ / "support"; }
    fs::path cachesRoot() const { return temporary_ / "caches"; }
    // Names of the new and legacy directories inside a root.
    static fs::path newDirectory(const fs::path& root) { return root / "Nuvra Ziro"; }
    static fs::path legacyDirectory(const fs::path& root) { return root / "Calvenor Ziro"; }

    // Both roots start empty; tests that need a missing root remove it themselves.
    void SetUp() override {
        fs::create_directories(supportRoot());
        fs::create_directories(cachesRoot());
    }

    // Builds legacy/Runtime/state.txt with the given contents, so a test can tell later which copy
    // of the file it reads.
    static void makeLegacyDirectory(const fs::path& root, const std::string& contents = "kept") {
        fs::create_directories(legacyDirectory(root) / "Runtime");
        std::ofstream(legacyDirectory(root) / "Runtime" / "state.txt") << contents;
    }
    // Returns nullopt when the file cannot be opened, which tells a missing file apart from an
    // empty one.
    static std::optional<std::string> contentsOf(const fs::path& file) {
        std::ifstream stream(file);
        if (!stream) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }

    // Passes both roots as directory file URLs; the default FileManager uses the real file system.
    AppDirectories migrate(const nz::FileManager& fileManager = nz::FileManager::system()) {
        return AppDirectories::rootedMigratingLegacy(nz::URL::fileURL(supportRoot().string(), true),
                                                     nz::URL::fileURL(cachesRoot().string(), true), fileManager);
    }
    // Turns an AppDirectoriesError into its Case and a normal return into nullopt; other
    // exceptions propagate.
    std::optional<Case> migrationError(const nz::FileManager& fileManager = nz::FileManager::system()) {
        try {
            (void)migrate(fileManager);
        } catch (const AppDirectoriesError& error) {
            return error.errorCase();
        }
        return std::nullopt;
    }

    nz::test::TemporaryDirectory temporary_{"nz-appdirs"};
};

// With no legacy directory, the paths are computed but neither root gains a directory.
TEST_F(AppDirectoriesMigrationTest, NothingToMoveCreatesNothing) {
    const auto directories = migrate();
    EXPECT_EQ(directories.applicationSupportDirectory.path(), newDirectory(supportRoot()).string());
    EXPECT_EQ(directories.cacheDirectory.path(), newDirectory(cachesRoot()).string());
    EXPECT_TRUE(fs::is_empty(supportRoot()));
    EXPECT_TRUE(fs::is_empty(cachesRoot()));
}

// Missing roots are not an error, and they are not created.
TEST_F(AppDirectoriesMigrationTest, RootsThatDoNotExistAreFine) {
    fs::remove(supportRoot());
    fs::remove(cachesRoot());
    EXPECT_EQ(migrationError(), std::nullopt);
    EXPECT_FALSE(fs::exists(supportRoot()));
}

TEST_F(AppDirectoriesMigrationTest, MovesTheLegacyDirectoryOfBothRootsOnce) {
    makeLegacyDirectory(supportRoot(), "support");
    makeLegacyDirectory(cachesRoot(), "caches");
    migrate();
    EXPECT_FALSE(fs::exists(legacyDirectory(supportRoot())));
    EXPECT_FALSE(fs::exists(legacyDirectory(cachesRoot())));
    EXPECT_EQ(contentsOf(newDirectory(supportRoot()) / "Runtime" / "state.txt"), "support");
    EXPECT_EQ(contentsOf(newDirectory(cachesRoot()) / "Runtime" / "state.txt"), "caches");

    // Later calls only examine the new directory; a legacy directory that shows up again stays.
    makeLegacyDirectory(supportRoot(), "again");
    // The new directory now exists, so this call leaves the reappeared legacy directory alone.
    migrate();
    EXPECT_EQ(contentsOf(legacyDirectory(supportRoot()) / "Runtime" / "state.txt"), "again");
    EXPECT_EQ(contentsOf(newDirectory(supportRoot()) / "Runtime" / "state.txt"), "support");
}

TEST_F(AppDirectoriesMigrationTest, AnExistingNewDirectoryWinsAndNothingIsMerged) {
    // With both present, the empty new directory is kept as it is and the legacy one is untouched.
    fs::create_directory(newDirectory(supportRoot()));
    makeLegacyDirectory(supportRoot());
    migrate();
    EXPECT_TRUE(fs::is_empty(newDirectory(supportRoot())));
    EXPECT_EQ(contentsOf(legacyDirectory(supportRoot()) / "Runtime" / "state.txt"), "kept");
}

// A new directory that is a symlink is refused with the same case as an unsafe legacy directory.
TEST_F(AppDirectoriesMigrationTest, ANewDirectoryThatIsALinkIsUnsafe) {
    fs::create_directory(temporary_ / "elsewhere");
    fs::create_directory_symlink(temporary_ / "elsewhere", newDirectory(supportRoot()));
    EXPECT_EQ(migrationError(), Case::unsafeLegacyDirectory);
}

TEST_F(AppDirectoriesMigrationTest, AnUnsafeLegacyDirectoryStaysWhereItIs) {
    const auto ownUID = ::getuid();
    struct Setup {
        const char* name;
        void (*make)(const fs::path& legacy, const fs::path& scratch);
        uid_t realUserID;
    };
    // Each setup makes the legacy path something other than a real directory owned by the caller.
    // The last one keeps a real directory but gives the FileManager a user ID one higher, so
    // ownership no longer matches.
    const std::vector<Setup> setups{
        {"link to a directory",
         [](const fs::path& legacy, const fs::path& scratch) {
             fs::create_directory(scratch / "target");
             fs::create_directory_symlink(scratch / "target", legacy);
         },
         ownUID},
        {"dangling link",
         [](const fs::path& legacy, const fs::path& scratch) { fs::create_symlink(scratch / "nowhere", legacy); },
         ownUID},
        {"regular file", [](const fs::path& legacy, const fs::path&) { std::ofstream(legacy) << "x"; }, ownUID},
        {"another user's directory", [](const fs::path& legacy, const fs::path&) { fs::create_directory(legacy); },
         ownUID + 1},
    };
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        // Holds link targets outside the root and is removed at the end of each iteration.
        nz::test::TemporaryDirectory scratch("nz-appdirs-case");
        const auto legacy = legacyDirectory(supportRoot());
        setup.make(legacy, scratch.path());
        auto fileManager = nz::FileManager::system();
        fileManager.realUserID = setup.realUserID;
        EXPECT_EQ(migrationError(fileManager), Case::unsafeLegacyDirectory);
        // symlink_status is used so that a dangling link still counts as existing.
        EXPECT_TRUE(fs::exists(fs::symlink_status(legacy)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(newDirectory(supportRoot()))));
        // Cleared so the next setup starts with no legacy path.
        fs::remove_all(legacy);
    }
}

TEST_F(AppDirectoriesMigrationTest, AFailingApplicationSupportStepLeavesTheCachesAlone) {
    // The legacy path in the support root is a file, so the error is thrown before the caches root
    // is touched.
    std::ofstream(legacyDirectory(supportRoot())) << "not a directory";
    makeLegacyDirectory(cachesRoot());
    EXPECT_EQ(migrationError(), Case::unsafeLegacyDirectory);
    EXPECT_TRUE(fs::is_directory(legacyDirectory(cachesRoot())));
    EXPECT_FALSE(fs::exists(newDirectory(cachesRoot())));
}

TEST_F(AppDirectoriesMigrationTest, FailuresOfTheFileSystemAreMigrationFailures) {
    makeLegacyDirectory(supportRoot());
    auto refusing = nz::FileManager::system();
    // A refused move surfaces as legacyDirectoryMigrationFailed, and the legacy directory stays in
    // place.
    refusing.moveItemWithoutReplacing = [](const std::string&, const std::string&) { return EACCES; };
    EXPECT_EQ(migrationError(refusing), Case::legacyDirectoryMigrationFailed);
    EXPECT_TRUE(fs::is_directory(legacyDirectory(supportRoot())));

    // A root that is a file cannot be examined (ENOTDIR).
    fs::remove_all(supportRoot());
    // The root is replaced by a regular file.
    std::ofstream(supportRoot()) << "file";
    EXPECT_EQ(migrationError(), Case::legacyDirectoryMigrationFailed);
}

TEST_F(AppDirectoriesMigrationTest, ANewDirectoryMadeDuringTheMoveIsNeitherReplacedNorAnError) {
    makeLegacyDirectory(supportRoot());
    auto racing = nz::FileManager::system();
    const auto realMove = racing.moveItemWithoutReplacing;
    // The injected move creates the destination first, so the move without replacing then fails.
    // The migration counts the now-existing new directory as a success rather than an error.
    racing.moveItemWithoutReplacing = [&](const std::string& from, const std::string& to) {
        // Someone else makes the (empty) new directory just before our move.
        fs::create_directory(to);
        // Delegates to the real move captured before it was replaced.
        return realMove(from, to);
    };
    EXPECT_EQ(migrationError(racing), std::nullopt);
    EXPECT_TRUE(fs::is_directory(newDirectory(supportRoot())));
    EXPECT_TRUE(fs::is_empty(newDirectory(supportRoot())));
    EXPECT_EQ(contentsOf(legacyDirectory(supportRoot()) / "Runtime" / "state.txt"), "kept");
}

TEST_F(AppDirectoriesMigrationTest, ConcurrentCallersAllSucceedAndTheContentsMoveOnce) {
    // Eight threads race in each round, and 25 rounds make varied interleavings more likely.
    constexpr int callers = 8;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(newDirectory(supportRoot()));
        fs::remove_all(newDirectory(cachesRoot()));
        makeLegacyDirectory(supportRoot(), "support");
        makeLegacyDirectory(cachesRoot(), "caches");

        // Every thread waits on the latch, so the calls start together.
        std::latch start(callers);
        std::vector<std::optional<Case>> errors(callers);
        {
            // The jthreads join when this block ends, so errors is fully written before it is
            // checked.
            std::vector<std::jthread> threads;
            for (auto& error : errors)
                threads.emplace_back([&] {
                    start.arrive_and_wait();
                    error = migrationError();
                });
        }
        for (const auto& error : errors) EXPECT_EQ(error, std::nullopt);
        EXPECT_FALSE(fs::exists(legacyDirectory(supportRoot())));
        EXPECT_FALSE(fs::exists(legacyDirectory(cachesRoot())));
        EXPECT_EQ(contentsOf(newDirectory(supportRoot()) / "Runtime" / "state.txt"), "support");
        EXPECT_EQ(contentsOf(newDirectory(cachesRoot()) / "Runtime" / "state.txt"), "caches");
    }
}

TEST_F(AppDirectoriesMigrationTest, SystemUsesTheXDGDirectories) {
    ::setenv("XDG_DATA_HOME", supportRoot().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cachesRoot().c_str(), 1);
    makeLegacyDirectory(supportRoot(), "support");
    // system() takes its roots from XDG_DATA_HOME and XDG_CACHE_HOME and migrates the same way as
    // the rooted form.
    const auto directories = AppDirectories::system();
    EXPECT_EQ(directories.applicationSupportDirectory.path(), newDirectory(supportRoot()).string());
    EXPECT_EQ(directories.cacheDirectory.path(), newDirectory(cachesRoot()).string());
    EXPECT_EQ(contentsOf(newDirectory(supportRoot()) / "Runtime" / "state.txt"), "support");
}

}  // namespace
