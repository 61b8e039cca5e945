#include "Runtime/LoopbackPortAllocator.hpp"

#include <gtest/gtest.h>

#include <cerrno>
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Runtime/ManagedRuntimeError.hpp"

extern char** environ;

namespace {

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
    // Lower the descriptor limit to the lowest free number, so that the next socket fails.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    std::optional<nz::ManagedRuntimeError> caught;
    try {
        (void)nz::LoopbackPortAllocator::bsdSocket().reserve();
    } catch (const nz::ManagedRuntimeError& error) {
        caught = error;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

    ASSERT_TRUE(caught);
    EXPECT_EQ(*caught, nz::ManagedRuntimeError::portReservationFailed("Too many open files"));
    EXPECT_EQ(caught->description(), "Runtime loopback port could not be reserved: Too many open files");
}

}  // namespace
