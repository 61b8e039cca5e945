#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "Runtime/VirtualMachine/GuestAgentClient.hpp"
#include "Runtime/VirtualMachine/QemuVirtualMachine.hpp"
#include "Runtime/VirtualMachine/VirtualMachineService.hpp"

namespace nz {

// The machine operations on qemu: boot launches qemu and pings the guest agent until it
// answers; the container requests go to the agent; stop asks the agent to power off and ends
// qemu itself when it does not go quickly.
class QemuVirtualMachineService : public VirtualMachineService {
public:
    QemuVirtualMachineService(QemuVirtualMachine::Host host, std::chrono::steady_clock::duration bootTimeout);
    // The system's qemu (QemuVirtualMachine::Host::system()), 60 seconds for the boot.
    static std::unique_ptr<QemuVirtualMachineService> system();
    ~QemuVirtualMachineService() override;

    void boot(const VirtualMachineConfiguration& configuration) override;
    void startContainer(const AgentContainer& container) override;
    VirtualMachineProcessResult exec(const std::vector<std::string>& arguments,
                                     std::chrono::duration<double> timeout) override;
    void stop() override;
    bool isRunning() const override;

    // The running machine's agent channel; empty without one.
    GuestAgentClient* agent() const { return agent_.get(); }

private:
    AgentReply call(const GuestAgentClient::Body& body, std::chrono::steady_clock::duration timeout);
    [[noreturn]] void failBoot(const std::string& reason);

    QemuVirtualMachine::Host host_;
    std::chrono::steady_clock::duration bootTimeout_;
    VirtualMachineConfiguration configuration_;
    // Replaced only under machineMutex_, so isRunning() may read it from other threads.
    mutable std::mutex machineMutex_;
    std::unique_ptr<QemuVirtualMachine> machine_;
    bool booted_ = false;  // guarded by machineMutex_
    std::unique_ptr<GuestAgentClient> agent_;
};

}  // namespace nz
