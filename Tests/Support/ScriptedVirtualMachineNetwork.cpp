/*
 * Hands out one fixed guest address on each allocate call, with a forward port taken from a
 * counter that starts at 40000 and rises by one per interface. It tracks keys in a set of live
 * allocations and in an ordered list of every release.
 */
#include "ScriptedVirtualMachineNetwork.hpp"

namespace nz::test {

std::optional<VirtualMachineNetworkInterface> ScriptedVirtualMachineNetwork::allocate(const std::string& key) {
    // The scripted failure takes precedence over allocatesNothing, and both leave the set of
    // allocated keys unchanged.
    if (allocationFailure) std::rethrow_exception(allocationFailure);
    if (allocatesNothing) return std::nullopt;
    std::lock_guard lock(mutex_);
    // A key allocated twice appears once in the set but uses up two ports.
    allocated_.insert(key);
    return VirtualMachineNetworkInterface{
        {"10.0.2.15/24", std::string("10.0.2.2"), std::nullopt}, nextPort_++, nullptr};
}

void ScriptedVirtualMachineNetwork::release(const std::string& key) {
    std::lock_guard lock(mutex_);
    allocated_.erase(key);
    // Every release is appended in order, even for a key that was never allocated.
    released_.push_back(key);
}

void ScriptedVirtualMachineNetwork::setNextPort(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    nextPort_ = port;
}

std::set<std::string> ScriptedVirtualMachineNetwork::allocatedKeys() const {
    std::lock_guard lock(mutex_);
    return allocated_;
}

std::vector<std::string> ScriptedVirtualMachineNetwork::releasedKeys() const {
    std::lock_guard lock(mutex_);
    return released_;
}

}  // namespace nz::test
