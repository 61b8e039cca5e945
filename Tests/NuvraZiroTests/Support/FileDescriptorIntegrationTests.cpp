/*
 * Integration tests for the FileDescriptor helpers on real pipes and files: writeAll, the owning
 * FileDescriptor wrapper, readSome and openRegularFileForReading. A failure shows up as a false or
 * nullopt return, or as a PlatformFileError carrying errno. The signal test puts back the SIGUSR1
 * handler it replaced.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

// A handler that does nothing. Installed without SA_RESTART, it makes a blocked write return EINTR
// instead of being resumed.
void ignoreSignal(int) {}

TEST(FileDescriptorWriteAll, RepeatsAWriteInterruptedBeforeAnyByte) {
    // A full pipe blocks the writer; a signal without SA_RESTART then interrupts the write
    // before it has written anything.
    int descriptors[2];
    ASSERT_EQ(::pipe(descriptors), 0);
    const int readEnd = descriptors[0];
    const int writeEnd = descriptors[1];
    ::fcntl(writeEnd, F_SETFL, O_NONBLOCK);
    // The write end is non-blocking only while filling, so the loop stops at the first write that
    // cannot proceed instead of hanging. filled counts the bytes the reader must drain before the
    // payload, and the end is made blocking again afterwards so writeAll really waits on the full
    // pipe.
    std::size_t filled = 0;
    const std::string chunk(4096, 'f');
    while (true) {
        const auto written = ::write(writeEnd, chunk.data(), chunk.size());
        if (written <= 0) break;
        filled += static_cast<std::size_t>(written);
    }
    ::fcntl(writeEnd, F_SETFL, 0);

    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ::sigaction(SIGUSR1, &action, &previous);

    const std::string payload = "payload\n";
    std::atomic<bool> done = false;
    std::thread writer([&] {
        EXPECT_TRUE(writeAll(writeEnd, payload));
        done = true;
    });
    // The signal is aimed at the writer thread, so its blocked write is the call that gets
    // interrupted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After the signal, writeAll must still be waiting rather than having returned.
    EXPECT_FALSE(done) << "the write is repeated, not given up";

    std::string received;
    char buffer[8192];
    // Draining the pipe frees space so the repeated write can finish. The payload must then follow
    // the filler bytes intact.
    while (received.size() < filled + payload.size()) {
        const auto count = ::read(readEnd, buffer, sizeof buffer);
        ASSERT_GT(count, 0);
        received.append(buffer, static_cast<std::size_t>(count));
    }
    writer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(received.substr(filled), payload);
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(readEnd);
    ::close(writeEnd);
}

TEST(FileDescriptorWriteAll, AWriteErrorIsReported) {
    int descriptors[2];
    ASSERT_EQ(::pipe(descriptors), 0);
    ::close(descriptors[0]);
    // SIGPIPE is ignored process-wide by the subprocess layer; make sure of it here as well.
    ::signal(SIGPIPE, SIG_IGN);
    // With the read end closed, the write fails with EPIPE instead of killing the process, and
    // writeAll reports false.
    EXPECT_FALSE(writeAll(descriptors[1], "x"));
    ::close(descriptors[1]);
    // An empty write succeeds even on an invalid descriptor.
    EXPECT_TRUE(writeAll(-1, ""));  // nothing to write touches nothing
}

TEST(FileDescriptorOwner, ClosesOnDropAndHandsOverOnMoveAndRelease) {
    int descriptors[2];
    ASSERT_EQ(::pipe(descriptors), 0);
    {
        FileDescriptor readEnd(descriptors[0]);
        FileDescriptor moved(std::move(readEnd));
        // The moved-from owner is left closed, so only moved closes the descriptor when the scope
        // ends.
        EXPECT_FALSE(readEnd.isOpen());
        EXPECT_EQ(moved.get(), descriptors[0]);
        // release hands back the number and leaves the descriptor open for the caller to close.
        const int released = FileDescriptor(descriptors[1]).release();
        EXPECT_EQ(released, descriptors[1]);
        EXPECT_NE(::fcntl(released, F_GETFD), -1) << "a released descriptor stays open";
        ::close(released);
    }
    // F_GETFD failing shows that the descriptor is no longer open.
    EXPECT_EQ(::fcntl(descriptors[0], F_GETFD), -1) << "the owner closed it";
}

TEST(FileDescriptorReadSome, ReadsUpToTheLimitOrTheEnd) {
    int descriptors[2];
    ASSERT_EQ(::pipe(descriptors), 0);
    FileDescriptor readEnd(descriptors[0]);
    {
        // Closing the write end in this scope is what lets the last read return an empty string
        // for end of file.
        FileDescriptor writeEnd(descriptors[1]);
        ASSERT_TRUE(writeAll(writeEnd.get(), "abcdef"));
    }
    // readSome returns at most the limit, then whatever remains, then an empty string at the end;
    // an invalid descriptor gives nullopt.
    EXPECT_EQ(readSome(readEnd.get(), 4), "abcd");
    EXPECT_EQ(readSome(readEnd.get(), 100), "ef");
    EXPECT_EQ(readSome(readEnd.get(), 100), "");
    EXPECT_EQ(readSome(-1, 1), std::nullopt);
}

TEST(FileDescriptorOpenRegularFile, ReadsARegularFile) {
    test::TemporaryDirectory directory;
    const auto path = directory.path() / "plain";
    {
        FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(writeAll(file.get(), "content"));
    }
    const FileDescriptor file = openRegularFileForReading(path);
    EXPECT_EQ(readSome(file.get(), 100), "content");
}

TEST(FileDescriptorOpenRegularFile, RefusesEveryOtherKindWithoutBlocking) {
    // A FIFO with no writer would block a plain open forever; a link to /dev/zero would read
    // without end.
    test::TemporaryDirectory directory;
    const auto fifo = directory.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zeroLink = directory.path() / "zero";
    std::filesystem::create_symlink("/dev/zero", zeroLink);
    const auto fileLink = directory.path() / "link";
    { FileDescriptor(::open((directory.path() / "target").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }
    std::filesystem::create_symlink(directory.path() / "target", fileLink);

    // The expected errno for each kind: EINVAL for a FIFO, a directory or a device, ELOOP for any
    // symbolic link (even one to a regular file) and ENOENT for a missing name. The FIFO case must
    // return even though no writer ever opens it.
    const struct {
        std::filesystem::path path;
        int errorNumber;
    } cases[] = {{fifo, EINVAL},        {zeroLink, ELOOP},
                 {fileLink, ELOOP},     {directory.path(), EINVAL},
                 {"/dev/null", EINVAL}, {directory.path() / "missing", ENOENT}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path);
        try {
            openRegularFileForReading(testCase.path);
            ADD_FAILURE() << "opened";
        } catch (const PlatformFileError& error) {
            EXPECT_EQ(error.errorNumber(), testCase.errorNumber);
        }
    }
}

}  // namespace
}  // namespace nz
