#include "Runtime/LoopbackPortAllocator.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Runtime/ManagedRuntimeError.hpp"
#include "Support/FileDescriptor.hpp"

namespace nz {

namespace {

std::string systemErrorText(int errorNumber) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    return ::strerror_r(errorNumber, buffer, sizeof buffer);
}

class BSDLoopbackPortReservation final : public LoopbackPortReservation {
public:
    BSDLoopbackPortReservation() {
        // Close-on-exec: the socket must not live on in a child process (the runtime itself
        // included), or the port would stay taken after release().
        FileDescriptor descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!descriptor) throw ManagedRuntimeError::portReservationFailed(systemErrorText(errno));

        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
        sockaddr_in bound{};
        socklen_t boundLength = sizeof bound;
        // Port 0 in the request lets the kernel pick one. listen() keeps the port occupied, and
        // getsockname() reports which port was chosen.
        if (::bind(descriptor.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(descriptor.get(), 1) != 0 ||
            ::getsockname(descriptor.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
            throw ManagedRuntimeError::portReservationFailed(systemErrorText(errno));
        }
        const std::uint16_t port = ntohs(bound.sin_port);
        // Keeps the reservation's promise that port() is never 0.
        if (port == 0) throw ManagedRuntimeError::invalidEphemeralPort(0);
        port_ = port;
        socketDescriptor_ = std::move(descriptor);
    }

    ~BSDLoopbackPortReservation() override { release(); }

    BSDLoopbackPortReservation(const BSDLoopbackPortReservation&) = delete;
    BSDLoopbackPortReservation& operator=(const BSDLoopbackPortReservation&) = delete;

    std::uint16_t port() const override { return port_; }

    void release() override {
        // The descriptor is taken out under the lock and closed when this local goes out of scope,
        // after the lock has been dropped.
        FileDescriptor descriptor;
        {
            std::lock_guard lock(mutex_);
            descriptor = std::move(socketDescriptor_);
        }
    }

private:
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    FileDescriptor socketDescriptor_;
};

}  // namespace

LoopbackPortAllocator LoopbackPortAllocator::bsdSocket() {
    return LoopbackPortAllocator{[] { return std::make_shared<BSDLoopbackPortReservation>(); }};
}

}  // namespace nz
