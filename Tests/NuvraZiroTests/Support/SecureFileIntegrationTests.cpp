#include "Support/SecureFile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "TemporaryDirectory.hpp"

namespace fs = std::filesystem;
using Status = nz::SecureFileRead::Status;

namespace {

void write(const fs::path& path, const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

}  // namespace

TEST(SecureFileIntegrationTests, ReadsRegularFilesUpToTheLimit) {
    nz::test::TemporaryDirectory directory;
    write(directory / "exact", "0123456789");
    write(directory / "empty", "");
    ::chmod((directory / "exact").c_str(), 0640);

    const auto exact = nz::readFileNoFollow(directory / "exact", 10);
    EXPECT_EQ(exact.status, Status::ok);
    EXPECT_EQ(exact.contents, "0123456789");
    EXPECT_EQ(exact.ownerUID, ::geteuid());
    EXPECT_TRUE(S_ISREG(exact.mode));
    EXPECT_EQ(exact.mode & 07777, 0640u);

    const auto empty = nz::readFileNoFollow(directory / "empty", 10);
    EXPECT_EQ(empty.status, Status::ok);
    EXPECT_EQ(empty.contents, "");

    const auto large = nz::readFileNoFollow(directory / "exact", 9);
    EXPECT_EQ(large.status, Status::tooLarge);
    EXPECT_EQ(large.contents, "");
}

TEST(SecureFileIntegrationTests, RefusesWhatIsNotAPlainFile) {
    nz::test::TemporaryDirectory directory;
    write(directory / "target", "secret");
    fs::create_symlink(directory / "target", directory / "link");
    fs::create_symlink(directory / "nowhere", directory / "dangling");
    fs::create_directory(directory / "folder");
    ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);

    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto socketPath = (directory / "socket").string();
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        fs::path path;
        Status expected;
    };
    const Case cases[] = {
        {directory / "link", Status::symbolicLink},
        {directory / "dangling", Status::symbolicLink},
        {directory / "folder", Status::notRegularFile},
        {directory / "fifo", Status::notRegularFile},  // a writer-less FIFO must not block the open
        {directory / "socket", Status::notRegularFile},
        {"/dev/null", Status::notRegularFile},
        {directory / "missing", Status::missing},
        {directory / "target" / "below-a-file", Status::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto started = std::chrono::steady_clock::now();
        const auto result = nz::readFileNoFollow(c.path, 1024);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(result.status, c.expected);
        EXPECT_EQ(result.contents, "");
    }
    EXPECT_EQ(nz::readFileNoFollow(directory / "target" / "below-a-file", 1).errorNumber, ENOTDIR);
    EXPECT_EQ(nz::readFileNoFollow(directory / "missing", 1).errorNumber, ENOENT);
    ::close(sock);
}
