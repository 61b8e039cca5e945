#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace nz {

// An ephemeral TCP port on 127.0.0.1, held until release() (or destruction) so that nothing
// else takes it before the runtime binds it.
class LoopbackPortReservation {
public:
    virtual ~LoopbackPortReservation() = default;
    // Never 0.
    virtual std::uint16_t port() const = 0;
    // Gives the port up; later calls do nothing.
    virtual void release() = 0;
};

struct LoopbackPortAllocator {
    // Throws ManagedRuntimeError (portReservationFailed, invalidEphemeralPort). Callable from
    // any thread.
    std::function<std::shared_ptr<LoopbackPortReservation>()> reserve;

    // A listening IPv4 socket on 127.0.0.1, port 0, backlog 1, close-on-exec.
    static LoopbackPortAllocator bsdSocket();
};

}  // namespace nz
