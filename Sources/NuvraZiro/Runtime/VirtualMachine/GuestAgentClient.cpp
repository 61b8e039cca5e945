/*
 * Talks to the guest agent over a Unix stream socket carrying line-delimited messages. connect
 * retries until the agent's socket accepts; call then sends one encoded request with a fresh id
 * and waits for the reply carrying that id, while exchangeRaw sends given bytes and returns the
 * first reply. Sending and receiving both poll against one deadline taken from the caller's
 * timeout, and received bytes are split into lines by lines_, which keeps partial lines between
 * reads.
 */
#include "Runtime/VirtualMachine/GuestAgentClient.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Runtime/VirtualMachine/VirtualMachineError.hpp"

namespace nz {

namespace {

std::string systemText(int errorNumber) { return std::strerror(errorNumber); }

}  // namespace

std::unique_ptr<GuestAgentClient> GuestAgentClient::connect(const std::filesystem::path& socket,
                                                            Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = socket.string();
    // sun_path needs room for the terminating NUL, which the copy includes.
    if (path.size() >= sizeof address.sun_path) {
        throw VirtualMachineError("the agent socket path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (;;) {
        FileDescriptor descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!descriptor) throw VirtualMachineError("agent socket: " + systemText(errno));
        if (::connect(descriptor.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return std::unique_ptr<GuestAgentClient>(new GuestAgentClient(std::move(descriptor)));
        }
        const int error = errno;
        // ENOENT (no socket file yet) and ECONNREFUSED (no listener yet) are retried every 20 ms
        // with a fresh socket until the deadline; any other error fails at once.
        if ((error != ENOENT && error != ECONNREFUSED) || Clock::now() >= deadline) {
            throw VirtualMachineError("cannot connect to the guest agent at " + path + ": " + systemText(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// lines_ is bounded by agentMaximumReplyBytes; a longer line comes back flagged oversized.
GuestAgentClient::GuestAgentClient(FileDescriptor descriptor)
    : descriptor_(std::move(descriptor)), lines_(agentMaximumReplyBytes) {}

AgentReply GuestAgentClient::call(const Body& body, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    // Ids increase by one per call, so a late reply to an earlier, timed-out call is told apart
    // and skipped by receive.
    const AgentRequest request{nextID_++, body};
    sendAll(encodeAgentRequest(request), deadline);
    return receive(request.id, deadline);
}

AgentReply GuestAgentClient::exchangeRaw(std::string_view bytes, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    sendAll(bytes, deadline);
    // No id filter: the first reply that decodes is returned.
    return receive(std::nullopt, deadline);
}

void GuestAgentClient::sendAll(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT lets a
        // full socket buffer fall through to the deadline-bounded poll.
        const auto sent = ::send(descriptor_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            bytes.remove_prefix(std::size_t(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw VirtualMachineError("cannot write to the guest agent: " + systemText(errno));
        }
        // A guest that stops reading must not hold the caller past its timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw VirtualMachineError("the guest agent did not take the request in time");
        pollfd writable{descriptor_.get(), POLLOUT, 0};
        // Each wait is capped at one second and the deadline rechecked; apart from errors the poll
        // result is not inspected, the next send decides.
        if (::poll(&writable, 1, int(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) {
            throw VirtualMachineError("poll: " + systemText(errno));
        }
    }
}

AgentReply GuestAgentClient::receive(std::optional<std::uint64_t> id, Clock::time_point deadline) {
    char buffer[65536];
    for (;;) {
        // Complete lines already buffered are consumed before reading again, since one recv can
        // bring several replies; replies with another id are discarded.
        while (auto line = lines_.next()) {
            if (line->oversized) throw VirtualMachineError("the guest agent's reply is too large");
            AgentReply reply;
            try {
                reply = decodeAgentReply(line->text);
            } catch (const AgentProtocolError& error) {
                throw VirtualMachineError(std::string("the guest agent's reply is malformed: ") + error.what());
            }
            if (!id || reply.id == id) return reply;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw VirtualMachineError("the guest agent did not answer in time");
        pollfd readable{descriptor_.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, int(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) throw VirtualMachineError("poll: " + systemText(errno));
        // Zero means the wait slice ran out, or EINTR; the loop rechecks the deadline.
        if (ready <= 0) continue;
        const auto received = ::recv(descriptor_.get(), buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0) throw VirtualMachineError("cannot read from the guest agent: " + systemText(errno));
        // End of stream before the awaited reply ends the exchange with an error.
        if (received == 0) throw VirtualMachineError("the guest agent closed its channel");
        lines_.append({buffer, std::size_t(received)});
    }
}

}  // namespace nz
