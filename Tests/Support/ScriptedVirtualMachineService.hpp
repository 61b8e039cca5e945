#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Runtime/VirtualMachine/VirtualMachineService.hpp"

namespace nz::test {

// An in-process machine that answers from a script: an error for a named operation, the boot
// log's text written at boot, and a reply per executed command. Every call is recorded.
class ScriptedVirtualMachineService final : public VirtualMachineService {
public:
    struct Script {
        std::string failingOperation;  // "boot", "startContainer", "exec" or "stop"
        std::exception_ptr failure;
        std::string bootLogText;      // appended to the configuration's boot log at boot
        bool endsAfterStart = false;  // the machine ends once its container has started
        std::function<VirtualMachineProcessResult(const std::vector<std::string>& arguments)> exec;
    };

    explicit ScriptedVirtualMachineService(Script script) : script_(std::move(script)) {}

    void boot(const VirtualMachineConfiguration& configuration) override;
    void startContainer(const AgentContainer& container) override;
    VirtualMachineProcessResult exec(const std::vector<std::string>& arguments,
                                     std::chrono::duration<double> timeout) override;
    void stop() override;
    // Booted and not stopped or ended since.
    bool isRunning() const override;
    // The machine ends by itself (as qemu does when its guest panics).
    void end();

    std::vector<std::string> calls() const;
    std::optional<VirtualMachineConfiguration> bootedConfiguration() const;
    std::optional<AgentContainer> startedContainer() const;

private:
    void call(const std::string& operation);

    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::optional<VirtualMachineConfiguration> configuration_;
    std::optional<AgentContainer> container_;
    bool running_ = false;
};

}  // namespace nz::test
