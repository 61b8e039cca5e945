/*
 * Logs each machine operation by name through call, which then throws the scripted failure when
 * that operation was named, so a failing operation is recorded but skips the effects that follow
 * it. boot and startContainer keep what they were given for later inspection, and running_ follows
 * boot, stop, end and endsAfterStart. One mutex guards the log, the kept state and the running
 * flag.
 */
#include "ScriptedVirtualMachineService.hpp"

#include <fstream>

namespace nz::test {

void ScriptedVirtualMachineService::call(const std::string& operation) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(operation);
    }
    if (operation == script_.failingOperation && script_.failure) std::rethrow_exception(script_.failure);
}

void ScriptedVirtualMachineService::boot(const VirtualMachineConfiguration& configuration) {
    call("boot");
    // Opened in append mode, so repeated boots add to the same log, and the text is written before
    // the configuration is stored.
    std::ofstream(configuration.bootLog, std::ios::binary | std::ios::app) << script_.bootLogText;
    std::lock_guard lock(mutex_);
    configuration_ = configuration;
    running_ = true;
}

void ScriptedVirtualMachineService::startContainer(const AgentContainer& container) {
    call("startContainer");
    std::lock_guard lock(mutex_);
    container_ = container;
    // The container is stored even when the script then ends the machine.
    if (script_.endsAfterStart) running_ = false;
}

VirtualMachineProcessResult ScriptedVirtualMachineService::exec(const std::vector<std::string>& arguments,
                                                                std::chrono::duration<double>) {
    call("exec");
    // Without a scripted reply, every command answers a default-constructed result.
    return script_.exec ? script_.exec(arguments) : VirtualMachineProcessResult{};
}

void ScriptedVirtualMachineService::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    call("stop");
}

std::vector<std::string> ScriptedVirtualMachineService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<VirtualMachineConfiguration> ScriptedVirtualMachineService::bootedConfiguration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

std::optional<AgentContainer> ScriptedVirtualMachineService::startedContainer() const {
    std::lock_guard lock(mutex_);
    return container_;
}

void ScriptedVirtualMachineService::end() {
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool ScriptedVirtualMachineService::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace nz::test
