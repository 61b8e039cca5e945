/*
 * Gives each key its own loopback port reservation together with the fixed user-network guest and
 * gateway addresses. The reservations are kept in a map under a mutex, so allocate and release may
 * be called from different threads.
 */
#include "Runtime/VirtualMachine/QemuUserNetwork.hpp"

namespace nz {

QemuUserNetwork::QemuUserNetwork(LoopbackPortAllocator portAllocator) : portAllocator_(std::move(portAllocator)) {}

std::shared_ptr<QemuUserNetwork> QemuUserNetwork::system() {
    return std::make_shared<QemuUserNetwork>(LoopbackPortAllocator::bsdSocket());
}

std::optional<VirtualMachineNetworkInterface> QemuUserNetwork::allocate(const std::string& key) {
    // The port is reserved before the lock is taken. A duplicate key still reserves a port, and
    // that reservation is then dropped here unused.
    auto reservation = portAllocator_.reserve();
    std::lock_guard lock(mutex_);
    if (reservations_.contains(key)) return std::nullopt;
    reservations_[key] = reservation;
    return VirtualMachineNetworkInterface{
        ContainerConfiguration::NetworkInterface{guestAddress, std::string(gatewayAddress), std::nullopt},
        reservation->port(), reservation};
}

void QemuUserNetwork::release(const std::string& key) {
    std::shared_ptr<LoopbackPortReservation> reservation;
    {
        std::lock_guard lock(mutex_);
        const auto found = reservations_.find(key);
        if (found == reservations_.end()) return;
        reservation = found->second;
        reservations_.erase(found);
    }
    // Released outside the lock, after the entry has left the map.
    reservation->release();
}

}  // namespace nz
