#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "GuestProtocol/AgentProtocol.hpp"
#include "Runtime/VirtualMachine/VirtualMachineConfiguration.hpp"

namespace nz {

struct VirtualMachineProcessResult {
    std::int32_t exitCode = 0;  // 128 + the signal for a process a signal ended
    std::string output;         // standard output and standard error together, raw bytes
    bool outputTruncated = false;
    bool operator==(const VirtualMachineProcessResult&) const = default;
};

// The machine operations the embedded provider needs: one virtual machine at a time, with one
// container in it. Every operation throws VirtualMachineError on failure. Not for concurrent
// use: the provider calls one operation at a time (isRunning() excepted).
class VirtualMachineService {
public:
    virtual ~VirtualMachineService() = default;

    // Launches the machine and returns once its guest agent answers.
    virtual void boot(const VirtualMachineConfiguration& configuration) = 0;
    // Mounts the container's file systems, sets up its network and starts its first process.
    virtual void startContainer(const AgentContainer& container) = 0;
    // Runs one process in the started container with the container's user, environment,
    // working directory and limits, and returns its exit code and combined output.
    virtual VirtualMachineProcessResult exec(const std::vector<std::string>& arguments,
                                             std::chrono::duration<double> timeout) = 0;
    // Powers the machine off and makes sure its process has ended. Without a machine it does
    // nothing.
    virtual void stop() = 0;
    // True from a successful boot until the machine ends, by stop() or by itself. Unlike the
    // operations above it may be called from any thread at any time.
    virtual bool isRunning() const = 0;
};

}  // namespace nz
