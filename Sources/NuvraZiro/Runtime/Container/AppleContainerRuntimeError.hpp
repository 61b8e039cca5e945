#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// The errors of the container road. Failed commands carry the tool's trimmed diagnostic text;
// nothing here ever carries a bearer token or a GitHub token.
class AppleContainerRuntimeError : public DescribedError {
public:
    enum class Case {
        unsupportedHost,
        invalidConfiguration,
        containerCLIMissing,
        containerCLINotExecutable,
        commandLaunchFailed,
        commandFailed,
        unsupportedVersion,
        serviceStopped,
        unsafeEnvironmentKey,
        containerLaunchFailed,
        containerOwnershipMismatch,
        healthCheckTimedOut,
        runtimeStoppedBeforeHealthy,
        versionResponseInvalid,
        serviceVersionUnavailable,
    };

    static AppleContainerRuntimeError unsupportedHost(std::int64_t macOSMajor, std::string architecture);
    static AppleContainerRuntimeError invalidConfiguration(std::string message);
    static AppleContainerRuntimeError containerCLIMissing(std::string path);
    static AppleContainerRuntimeError containerCLINotExecutable(std::string path);
    static AppleContainerRuntimeError commandLaunchFailed(std::string text);
    static AppleContainerRuntimeError commandFailed(std::string command, std::int32_t status, std::string message);
    static AppleContainerRuntimeError unsupportedVersion(std::string found, std::string required);
    static AppleContainerRuntimeError serviceStopped(std::string text);
    static AppleContainerRuntimeError unsafeEnvironmentKey(std::string key);
    static AppleContainerRuntimeError containerLaunchFailed(std::string text);
    static AppleContainerRuntimeError containerOwnershipMismatch(std::string name);
    static AppleContainerRuntimeError healthCheckTimedOut(std::string endpoint, double timeout,
                                                          std::optional<std::string> runtimeOutput);
    static AppleContainerRuntimeError runtimeStoppedBeforeHealthy(std::optional<std::string> runtimeOutput);
    static AppleContainerRuntimeError versionResponseInvalid();
    static AppleContainerRuntimeError serviceVersionUnavailable();

    Case errorCase() const { return case_; }
    // The case's text payload: the message, path, text, command, key, container name, found
    // version or endpoint, as the case has it; empty for the cases without one.
    const std::string& text() const { return text_; }
    // unsupportedHost: the architecture; commandFailed: the message; unsupportedVersion: the
    // required range.
    const std::string& secondText() const { return secondText_; }
    // unsupportedHost: the macOS major version; commandFailed: the status.
    std::int64_t number() const { return number_; }
    // healthCheckTimedOut: the timeout in seconds.
    double timeout() const { return timeout_; }
    // healthCheckTimedOut and runtimeStoppedBeforeHealthy: the runtime's last output line.
    const std::optional<std::string>& runtimeOutput() const { return runtimeOutput_; }

    std::string description() const override;
    bool operator==(const AppleContainerRuntimeError& other) const;

private:
    explicit AppleContainerRuntimeError(Case errorCase) : case_(errorCase) {}

    Case case_;
    std::string text_;
    std::string secondText_;
    std::int64_t number_ = 0;
    double timeout_ = 0;
    std::optional<std::string> runtimeOutput_;
};

}  // namespace nz
