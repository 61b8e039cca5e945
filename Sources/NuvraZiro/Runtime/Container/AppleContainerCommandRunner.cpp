/*
 * Provides the default container runner, which launches the command through Subprocess with
 * exactly the given executable path, arguments and environment. It turns launch failures into the
 * container runtime error and decodes both outputs lossily. The stop token is passed to
 * Subprocess::run and checked again with checkCancellation after the child finishes, before any
 * result is built.
 */
#include "Runtime/Container/AppleContainerCommandRunner.hpp"

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Support/Sleep.hpp"
#include "Support/Subprocess.hpp"
#include "Support/Text.hpp"

namespace nz {

AppleContainerCommandRunner AppleContainerCommandRunner::foundation() {
    return AppleContainerCommandRunner{[](const AppleContainerCommand& command, std::stop_token stopToken) {
        // A non-file URL is refused before any process is started, and the message carries the
        // URL's full text.
        if (!command.executableURL.isFileURL()) {
            throw AppleContainerRuntimeError::commandLaunchFailed("The executable is not a file URL: " +
                                                                  command.executableURL.absoluteString());
        }
        Subprocess::Options options;
        options.executablePath = command.executableURL.path();
        options.arguments = command.arguments;
        options.environment = command.environment;
        Subprocess::Output output;
        try {
            output = Subprocess::run(options, stopToken);
        } catch (const SubprocessError& error) {
            throw AppleContainerRuntimeError::commandLaunchFailed(error.description());
        }
        checkCancellation(stopToken);
        // A non-zero exit status is returned as data, not thrown.
        return AppleContainerCommandResult{
            output.termination.status,
            decodeUTF8Lossy(output.standardOutput),
            decodeUTF8Lossy(output.standardError),
        };
    }};
}

}  // namespace nz
