#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Runtime/VirtualMachine/GuestAgentClient.hpp"
#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/FileDescriptor.hpp"
#include "TemporaryDirectory.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A guest that takes the connection and then never reads: the request fills the socket's
// buffers and the send has to give up at the call's timeout.
TEST(GuestAgentClientIntegrationTests, APeerThatStopsReadingFailsTheCallWithinItsTimeout) {
    const nz::test::TemporaryDirectory directory;
    const auto path = (directory / "agent.sock").string();
    nz::FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    auto client = nz::GuestAgentClient::connect(path, Clock::now() + 5s);
    nz::FileDescriptor silentPeer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(silentPeer);
    // Should the deadline be missing, the send would only fail once the peer goes.
    std::jthread watchdog([&silentPeer](std::stop_token stop) {
        const auto giveUp = Clock::now() + 30s;
        while (!stop.stop_requested() && Clock::now() < giveUp) std::this_thread::sleep_for(10ms);
        ::shutdown(silentPeer.get(), SHUT_RDWR);
    });

    const auto started = Clock::now();
    try {
        client->exchangeRaw(std::string(16 << 20, 'x') + "\n", 500ms);
        ADD_FAILURE() << "the request went through to a peer that never reads";
    } catch (const nz::VirtualMachineError& error) {
        EXPECT_EQ(error.description(), "the guest agent did not take the request in time");
    }
    EXPECT_LT(Clock::now() - started, 10s);
}

}  // namespace
