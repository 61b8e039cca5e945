#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Runtime/LoopbackPortAllocator.hpp"
#include "Runtime/VirtualMachine/ContainerConfiguration.hpp"

namespace nz {

// One guest's place on a virtual network: the address the guest sees, and the loopback port on
// the host that leads to the guest.
struct VirtualMachineNetworkInterface {
    ContainerConfiguration::NetworkInterface interface;
    std::uint16_t hostForwardPort = 0;
    // Holds the port until the machine binds it; release it right before the launch.
    std::shared_ptr<LoopbackPortReservation> reservation;
};

// The network the embedded road's machines attach to. Interfaces are allocated per key (a
// container identifier) and released by the same key. Callable from any thread.
class VirtualMachineNetwork {
public:
    virtual ~VirtualMachineNetwork() = default;
    // Nothing when the network has no interface to give. May throw the port allocator's errors.
    virtual std::optional<VirtualMachineNetworkInterface> allocate(const std::string& key) = 0;
    // Releasing an unknown key does nothing.
    virtual void release(const std::string& key) = 0;
};

}  // namespace nz
