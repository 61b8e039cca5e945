/*
 * Checks DirectoryLock::isAtPath after the locked path is changed underneath the lock. Each case
 * gets its own temporary root, locks root/locked, makes one change using root/aside as a spare
 * name and then compares the result. Only the untouched directory still counts as being at its
 * path.
 */
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "Support/DirectoryLock.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;

// A holder that goes on believing in a lock whose directory left the path would share the path
// with whoever locks the directory there now.
TEST(DirectoryLockIntegrationTests, ALockIsAtItsPathOnlyWhileItsOwnDirectoryStandsThere) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& locked, const fs::path& aside)> change;
        bool atPath;
    };
    const std::vector<Case> cases{
        {"kept", [](const fs::path&, const fs::path&) {}, true},
        {"moved away", [](const fs::path& locked, const fs::path& aside) { fs::rename(locked, aside); }, false},
        {"removed", [](const fs::path& locked, const fs::path&) { fs::remove(locked); }, false},
        {"replaced by another directory",
         [](const fs::path& locked, const fs::path& aside) {
             fs::rename(locked, aside);
             fs::create_directory(locked);
         },
         false},
        {"replaced by a link to it",
         [](const fs::path& locked, const fs::path& aside) {
             fs::rename(locked, aside);
             // Even a link that resolves to the locked directory itself gives false, so the entry
             // at the path, not what it resolves to, must be the locked directory.
             fs::create_directory_symlink(aside, locked);
         },
         false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TemporaryDirectory root("nz-directory-lock");
        const auto locked = root / "locked";
        fs::create_directory(locked);
        auto lock = DirectoryLock::tryLock(locked);
        ASSERT_TRUE(lock);
        testCase.change(locked, root / "aside");
        EXPECT_EQ(lock->isAtPath(), testCase.atPath);
    }
}

}  // namespace
}  // namespace nz
