#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "GuestProtocol/AgentLineBuffer.hpp"
#include "GuestProtocol/AgentProtocol.hpp"
#include "Support/FileDescriptor.hpp"

namespace nz {

// The host end of the guest agent's channel: qemu's unix socket of the virtio-serial port.
// Requests are numbered; replies to other numbers (late answers to an earlier request that
// timed out) are skipped. Every failure throws VirtualMachineError.
class GuestAgentClient {
public:
    using Clock = std::chrono::steady_clock;
    using Body = decltype(AgentRequest::body);

    // Connects to the socket, retrying until the deadline while qemu has not created it yet.
    static std::unique_ptr<GuestAgentClient> connect(const std::filesystem::path& socket, Clock::time_point deadline);

    GuestAgentClient(const GuestAgentClient&) = delete;
    GuestAgentClient& operator=(const GuestAgentClient&) = delete;

    // Sends one request and waits for its reply. A reply with "ok" false is returned as is.
    AgentReply call(const Body& body, Clock::duration timeout);

    // Sends bytes as they are (the caller frames them) and returns the next reply, whatever its
    // id: for talking to the agent outside the protocol.
    AgentReply exchangeRaw(std::string_view bytes, Clock::duration timeout);

private:
    explicit GuestAgentClient(FileDescriptor descriptor);
    // Fails once the deadline has passed with bytes still unsent.
    void sendAll(std::string_view bytes, Clock::time_point deadline);
    AgentReply receive(std::optional<std::uint64_t> id, Clock::time_point deadline);

    FileDescriptor descriptor_;
    std::uint64_t nextID_ = 1;
    AgentLineBuffer lines_;
};

}  // namespace nz
