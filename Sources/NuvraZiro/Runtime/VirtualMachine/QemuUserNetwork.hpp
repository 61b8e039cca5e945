#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "Runtime/VirtualMachine/VirtualMachineNetwork.hpp"

namespace nz {

// qemu's user network: every guest sees itself as 10.0.2.15/24 behind the gateway 10.0.2.2,
// which only exists inside its own qemu, so the host reaches each guest through a loopback port
// of its own that qemu forwards to the guest.
class QemuUserNetwork final : public VirtualMachineNetwork {
public:
    static constexpr const char* guestAddress = "10.0.2.15/24";
    static constexpr const char* gatewayAddress = "10.0.2.2";

    explicit QemuUserNetwork(LoopbackPortAllocator portAllocator);
    static std::shared_ptr<QemuUserNetwork> system();

    std::optional<VirtualMachineNetworkInterface> allocate(const std::string& key) override;
    void release(const std::string& key) override;

private:
    LoopbackPortAllocator portAllocator_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<LoopbackPortReservation>> reservations_;
};

}  // namespace nz
