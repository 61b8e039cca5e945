#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/Embedded/MachineSocketDirectory.hpp"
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
// machine's directory, links, other names and other users' directories stay.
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

    std::vector<fs::path> kept{parent / "nuvra-vm-Link01",  parent / "nuvra-vm-File01", parent / "nuvra-vm-abc",
                               parent / "nuvra-vm-abcdefg", parent / "nuvra-vm-ab_d-1", parent / "other-abcdef"};
    fs::create_directory(outside / "directory");
    std::ofstream(outside / "directory" / "inside") << "kept\n";
    fs::create_symlink(outside / "directory", kept[0]);
    std::ofstream(kept[1]) << "a file";
    for (std::size_t index = 2; index < kept.size(); ++index) fs::create_directory(kept[index]);
    if (::geteuid() == 0) {
        kept.push_back(parent / "nuvra-vm-Other1");
        fs::create_directory(kept.back());
        ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);
    }

    const auto next = MachineSocketDirectory::make(parent.path());
    EXPECT_FALSE(fs::exists(parent / "nuvra-vm-Ab12cd"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "nuvra-vm-000000")));
    EXPECT_EQ(contents(live->path() / "agent.sock"), "in use");
    EXPECT_TRUE(fs::is_directory(next->path()));
    EXPECT_NE(next->path(), live->path());
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(contents(outside / "file"), "the user's file\n");
    EXPECT_EQ(contents(outside / "directory" / "inside"), "kept\n");

    // Both are held while their machines live, and go with their remove().
    EXPECT_FALSE(DirectoryLock::tryLock(live->path()));
    live->remove();
    EXPECT_FALSE(fs::exists(live->path()));
    MachineSocketDirectory::removeLeftovers(parent.path(), ::geteuid());
    EXPECT_TRUE(fs::is_directory(next->path()));
    next->remove();
    EXPECT_FALSE(fs::exists(next->path()));
}

}  // namespace
}  // namespace nz
