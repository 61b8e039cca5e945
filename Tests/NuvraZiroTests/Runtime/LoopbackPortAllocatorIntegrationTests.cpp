#include "Runtime/LoopbackPortAllocator.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Runtime/ManagedRuntimeError.hpp"

extern char** environ;

namespace {

// Runs work on a thread of its own whose socket() calls the kernel refuses with errorNumber.
// A filter rather than an exhausted descriptor table: the sanitizers need descriptors of their
// own while they check the failing path, and the rest of the process stays untouched.
template <typename Work>
void withSocketsRefused(int errorNumber, Work work) {
    std::thread([&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(errorNumber) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Both settings belong to this thread alone and end with it.
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0) << std::strerror(errno);
        ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << std::strerror(errno);
        work();
    }).join();
}

// The descriptor of this process whose socket is bound to 127.0.0.1:port, if any.
std::optional<int> socketBoundTo(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int descriptor = -1;
        try {
            descriptor = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
            address.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            return descriptor;
    }
    return std::nullopt;
}

// Binds a fresh socket (no address reuse) to 127.0.0.1:port; returns 0 or the errno.
int bindError(std::uint16_t port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = result == 0 ? 0 : errno;
    ::close(descriptor);
    return error;
}

bool isOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

TEST(LoopbackPortAllocatorIntegrationTests, ReservationsHoldDistinctPortsUntilReleased) {
    const auto allocator = nz::LoopbackPortAllocator::bsdSocket();
    std::vector<std::shared_ptr<nz::LoopbackPortReservation>> reservations(8);
    {
        std::vector<std::jthread> threads;
        for (auto& reservation : reservations) threads.emplace_back([&] { reservation = allocator.reserve(); });
    }
    std::set<std::uint16_t> ports;
    for (const auto& reservation : reservations) {
        ASSERT_NE(reservation->port(), 0);
        ports.insert(reservation->port());
        EXPECT_EQ(bindError(reservation->port()), EADDRINUSE);
    }
    EXPECT_EQ(ports.size(), reservations.size());

    for (const auto& reservation : reservations) {
        const auto port = reservation->port();
        reservation->release();
        EXPECT_EQ(bindError(port), 0) << port;
        EXPECT_EQ(reservation->port(), port);
    }
}

TEST(LoopbackPortAllocatorIntegrationTests, ReleasingTwiceClosesTheSocketOnce) {
    auto reservation = nz::LoopbackPortAllocator::bsdSocket().reserve();
    const auto descriptor = socketBoundTo(reservation->port());
    ASSERT_TRUE(descriptor);
    EXPECT_NE(::fcntl(*descriptor, F_GETFD) & FD_CLOEXEC, 0);

    reservation->release();
    EXPECT_FALSE(isOpen(*descriptor));

    // Put something else on the same descriptor number: a second release must leave it alone.
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    if (pipeEnds[0] != *descriptor && pipeEnds[1] != *descriptor) {
        ASSERT_EQ(::dup3(pipeEnds[0], *descriptor, O_CLOEXEC), *descriptor);
    }
    reservation->release();
    reservation.reset();
    EXPECT_TRUE(isOpen(*descriptor));
    for (int open : {pipeEnds[0], pipeEnds[1], *descriptor}) ::close(open);
}

TEST(LoopbackPortAllocatorIntegrationTests, DroppingAReservationClosesItsSocket) {
    auto reservation = nz::LoopbackPortAllocator::bsdSocket().reserve();
    const auto port = reservation->port();
    const auto descriptor = socketBoundTo(port);
    ASSERT_TRUE(descriptor);
    reservation.reset();
    EXPECT_FALSE(isOpen(*descriptor));
    EXPECT_FALSE(socketBoundTo(port));
    EXPECT_EQ(bindError(port), 0);
}

TEST(LoopbackPortAllocatorIntegrationTests, AChildProcessDoesNotKeepThePortTaken) {
    auto reservation = nz::LoopbackPortAllocator::bsdSocket().reserve();
    const auto port = reservation->port();

    // A child started while the port is held, with every descriptor the process would hand on.
    const char* argv[] = {"sleep", "30", nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

    reservation->release();
    EXPECT_EQ(bindError(port), 0) << "the child inherited the listening socket";

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(LoopbackPortAllocatorIntegrationTests, ASocketThatCannotBeMadeReportsTheSystemText) {
    std::optional<nz::ManagedRuntimeError> caught;
    withSocketsRefused(EMFILE, [&] {
        try {
            (void)nz::LoopbackPortAllocator::bsdSocket().reserve();
        } catch (const nz::ManagedRuntimeError& error) {
            caught = error;
        }
    });

    ASSERT_TRUE(caught);
    EXPECT_EQ(*caught, nz::ManagedRuntimeError::portReservationFailed("Too many open files"));
    EXPECT_EQ(caught->description(), "Runtime loopback port could not be reserved: Too many open files");
}

}  // namespace
