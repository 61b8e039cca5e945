#pragma once

#include <functional>

#include "Runtime/Container/AppleContainerCommand.hpp"
#include "Runtime/Container/AppleContainerCommandResult.hpp"

namespace nz {

// Runs one container command to its end. Any function of this shape can stand in for the
// default, so components that hold a runner never touch child processes themselves.
struct AppleContainerCommandRunner {
    // Blocks until the command has exited. Throws AppleContainerRuntimeError::commandLaunchFailed
    // when the executable cannot be started; a non-zero status is a result, not an error.
    std::function<AppleContainerCommandResult(const AppleContainerCommand&)> run;

    // Starts the executable as a child process (standard input /dev/null, both outputs drained
    // while it runs) and waits for it. A command that has started always runs to its exit: the
    // caller cannot cancel it, and no time limit applies.
    static AppleContainerCommandRunner foundation();
};

}  // namespace nz
