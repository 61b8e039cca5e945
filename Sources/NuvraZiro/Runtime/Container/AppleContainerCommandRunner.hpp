#pragma once

#include <functional>
#include <stop_token>

#include "Runtime/Container/AppleContainerCommand.hpp"
#include "Runtime/Container/AppleContainerCommandResult.hpp"

namespace nz {

// Runs one container command to its end. Any function of this shape can stand in for the
// default, so components that hold a runner never touch child processes themselves.
struct AppleContainerCommandRunner {
    // Blocks until the command has exited. Throws AppleContainerRuntimeError::commandLaunchFailed
    // when the executable cannot be started; a non-zero status is a result, not an error. A stop
    // request ends the command early and the run throws CancellationError.
    std::function<AppleContainerCommandResult(const AppleContainerCommand&, std::stop_token)> run;

    // Starts the executable as a child process (standard input /dev/null, both outputs drained
    // while it runs) and waits for it. A command that has started runs to its exit unless the
    // stop is requested, which kills it (SIGKILL); no time limit applies.
    static AppleContainerCommandRunner foundation();
};

}  // namespace nz
