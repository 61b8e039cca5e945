#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/Embedded/MachineSocketDirectory.hpp"
#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/DirectoryLock.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A killed start leaves its directory behind; the next one removes it, and only it: a live
// machine's directory and other prefixes stay. Which leftovers count as stale (links, other
// names, other users') is LockedScratchDirectory's.
TEST(MachineSocketDirectoryIntegrationTests, AStartRemovesOnlyTheDirectoriesKilledRunsLeft) {
    const test::TemporaryDirectory parent("nz-sockets");
    const test::TemporaryDirectory outside("nz-sockets-outside");
    std::ofstream(outside / "file") << "the user's file\n";

    const auto live = MachineSocketDirectory::make(parent.path());
    ASSERT_TRUE(fs::is_directory(live->path()));
    EXPECT_TRUE(live->path().filename().string().starts_with("nuvra-vm-"));
    EXPECT_EQ(fs::status(live->path()).permissions(), fs::perms::owner_all);
    std::ofstream(live->path() / "agent.sock") << "in use";

    // Left by killed runs: one empty, one with the socket and a link out of it.
    fs::create_directory(parent / "nuvra-vm-Ab12cd");
    fs::create_directory(parent / "nuvra-vm-000000");
    std::ofstream(parent / "nuvra-vm-000000" / "agent.sock") << "stale";
    fs::create_symlink(outside / "file", parent / "nuvra-vm-000000" / "link");
    // Another user of the same kind of directory in the same parent.
    fs::create_directory(parent / "nuvra-ziro-rules-Ab12cd");

    const auto next = MachineSocketDirectory::make(parent.path());
    EXPECT_FALSE(fs::exists(parent / "nuvra-vm-Ab12cd"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "nuvra-vm-000000")));
    EXPECT_TRUE(fs::is_directory(parent / "nuvra-ziro-rules-Ab12cd"));
    EXPECT_EQ(contents(live->path() / "agent.sock"), "in use");
    EXPECT_TRUE(fs::is_directory(next->path()));
    EXPECT_NE(next->path(), live->path());
    EXPECT_EQ(contents(outside / "file"), "the user's file\n");

    // Both are held while their machines live, and go with their remove().
    EXPECT_FALSE(DirectoryLock::tryLock(live->path()));
    live->remove();
    EXPECT_FALSE(fs::exists(live->path()));
    MachineSocketDirectory::removeLeftovers(parent.path(), ::geteuid());
    EXPECT_TRUE(fs::is_directory(next->path()));
    next->remove();
    EXPECT_FALSE(fs::exists(next->path()));
}

TEST(MachineSocketDirectoryIntegrationTests, SaysWhyNoDirectoryCouldBeMade) {
    const test::TemporaryDirectory parent("nz-sockets");
    try {
        MachineSocketDirectory::make(parent / "missing");
        FAIL() << "made a directory in a missing parent";
    } catch (const VirtualMachineError& error) {
        EXPECT_EQ(error.description(),
                  "no private directory for the machine's agent socket: No such file or directory");
    }
}

}  // namespace
}  // namespace nz
