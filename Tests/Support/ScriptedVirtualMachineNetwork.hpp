#pragma once

#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Runtime/VirtualMachine/VirtualMachineNetwork.hpp"

namespace nz::test {

// A network that hands out the guest address with made-up forward ports, or nothing, or an
// error; it records which keys hold an interface.
class ScriptedVirtualMachineNetwork final : public VirtualMachineNetwork {
public:
    bool allocatesNothing = false;
    std::exception_ptr allocationFailure;

    std::optional<VirtualMachineNetworkInterface> allocate(const std::string& key) override;
    void release(const std::string& key) override;

    // The forward port of the next interface (then counting up).
    void setNextPort(std::uint16_t port);
    std::set<std::string> allocatedKeys() const;
    std::vector<std::string> releasedKeys() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> allocated_;
    std::vector<std::string> released_;
    std::uint16_t nextPort_ = 40000;
};

}  // namespace nz::test
