/*
 * Builds AppleContainerRuntimeError values through one named factory per case. Each factory fills
 * only the fields its case uses and leaves the rest at their defaults: empty texts, zero number,
 * zero timeout and no output. description switches on the case to render a user-facing message
 * from those fields. Equality compares the case and every field, so two errors match only when all
 * their payloads match.
 */
#include "Runtime/Container/AppleContainerRuntimeError.hpp"

#include <utility>

#include "Support/Numbers.hpp"

namespace nz {

namespace {

// Appends the output after one space only when it is present and non-empty; for example, "timed
// out." with output "boom" gives "timed out. boom". An empty string is treated the same as no
// output.
std::string withOutput(std::string text, const std::optional<std::string>& output) {
    if (output && !output->empty()) text += " " + *output;
    return text;
}

}  // namespace

// Stores the macOS major version in number_ and the architecture in secondText_, leaving text_
// empty; description prints both.
AppleContainerRuntimeError AppleContainerRuntimeError::unsupportedHost(std::int64_t macOSMajor,
                                                                       std::string architecture) {
    AppleContainerRuntimeError error(Case::unsupportedHost);
    error.number_ = macOSMajor;
    error.secondText_ = std::move(architecture);
    return error;
}

AppleContainerRuntimeError AppleContainerRuntimeError::invalidConfiguration(std::string message) {
    AppleContainerRuntimeError error(Case::invalidConfiguration);
    error.text_ = std::move(message);
    return error;
}

AppleContainerRuntimeError AppleContainerRuntimeError::containerCLIMissing(std::string path) {
    AppleContainerRuntimeError error(Case::containerCLIMissing);
    error.text_ = std::move(path);
    return error;
}

AppleContainerRuntimeError AppleContainerRuntimeError::containerCLINotExecutable(std::string path) {
    AppleContainerRuntimeError error(Case::containerCLINotExecutable);
    error.text_ = std::move(path);
    return error;
}

AppleContainerRuntimeError AppleContainerRuntimeError::commandLaunchFailed(std::string text) {
    AppleContainerRuntimeError error(Case::commandLaunchFailed);
    error.text_ = std::move(text);
    return error;
}

// The command goes to text_, the status to number_ (widened to 64 bits) and the tool's message to
// secondText_. For example, "list", 1 and "x" render as: Apple container command 'list' failed
// with status 1: x.
AppleContainerRuntimeError AppleContainerRuntimeError::commandFailed(std::string command, std::int32_t status,
                                                                     std::string message) {
    AppleContainerRuntimeError error(Case::commandFailed);
    error.text_ = std::move(command);
    error.number_ = status;
    error.secondText_ = std::move(message);
    return error;
}

// found goes to text_ and required to secondText_, the order in which description prints them.
AppleContainerRuntimeError AppleContainerRuntimeError::unsupportedVersion(std::string found, std::string required) {
    AppleContainerRuntimeError error(Case::unsupportedVersion);
    error.text_ = std::move(found);
    error.secondText_ = std::move(required);
    return error;
}

AppleContainerRuntimeError AppleContainerRuntimeError::serviceStopped(std::string text) {
    AppleContainerRuntimeError error(Case::serviceStopped);
    error.text_ = std::move(text);
    return error;
}

AppleContainerRuntimeError AppleContainerRuntimeError::unsafeEnvironmentKey(std::string key) {
    AppleContainerRuntimeError error(Case::unsafeEnvironmentKey);
    error.text_ = std::move(key);
    return error;
}

AppleContainerRuntimeError AppleContainerRuntimeError::containerLaunchFailed(std::string text) {
    AppleContainerRuntimeError error(Case::containerLaunchFailed);
    error.text_ = std::move(text);
    return error;
}

AppleContainerRuntimeError AppleContainerRuntimeError::containerOwnershipMismatch(std::string name) {
    AppleContainerRuntimeError error(Case::containerOwnershipMismatch);
    error.text_ = std::move(name);
    return error;
}

// This is the only case that sets timeout_; it and runtimeStoppedBeforeHealthy are the only cases
// that set runtimeOutput_.
AppleContainerRuntimeError AppleContainerRuntimeError::healthCheckTimedOut(std::string endpoint, double timeout,
                                                                           std::optional<std::string> runtimeOutput) {
    AppleContainerRuntimeError error(Case::healthCheckTimedOut);
    error.text_ = std::move(endpoint);
    error.timeout_ = timeout;
    error.runtimeOutput_ = std::move(runtimeOutput);
    return error;
}

AppleContainerRuntimeError AppleContainerRuntimeError::runtimeStoppedBeforeHealthy(
    std::optional<std::string> runtimeOutput) {
    AppleContainerRuntimeError error(Case::runtimeStoppedBeforeHealthy);
    error.runtimeOutput_ = std::move(runtimeOutput);
    return error;
}

// This case has no payload, so every field keeps its default and any two values of this case
// compare equal.
AppleContainerRuntimeError AppleContainerRuntimeError::versionResponseInvalid() {
    return AppleContainerRuntimeError(Case::versionResponseInvalid);
}

AppleContainerRuntimeError AppleContainerRuntimeError::serviceVersionUnavailable() {
    return AppleContainerRuntimeError(Case::serviceVersionUnavailable);
}

// Each case returns from its own branch; the trailing empty return is reached only for a value
// outside the enumerators.
std::string AppleContainerRuntimeError::description() const {
    switch (case_) {
    case Case::unsupportedHost:
        // For example, 15 and "arm64" render as "... (found macOS 15, arm64)."
        return "Apple container requires macOS 26 or later on Apple Silicon (found macOS " + std::to_string(number_) +
               ", " + secondText_ + ").";
    case Case::invalidConfiguration: return "Invalid Apple container runtime configuration: " + text_;
    case Case::containerCLIMissing:
        return "Apple container is not installed at " + text_ +
               ". Install Apple's signed package before starting Nuvra Ziro.";
    case Case::containerCLINotExecutable: return "Apple container is installed but is not executable at " + text_ + ".";
    case Case::commandLaunchFailed: return "Apple container command could not be launched: " + text_;
    case Case::commandFailed:
        return "Apple container command '" + text_ + "' failed with status " + std::to_string(number_) + ": " +
               secondText_;
    case Case::unsupportedVersion:
        return "Apple container " + text_ + " is unsupported. Install a compatible " + secondText_ + " release.";
    case Case::serviceStopped:
        return "Apple container service is not running. Run 'container system start' and retry. " + text_;
    case Case::unsafeEnvironmentKey:
        return "Environment key " + text_ + " is not permitted in the commercial container runtime.";
    case Case::containerLaunchFailed: return "Nuvra Ziro container failed to launch: " + text_;
    case Case::containerOwnershipMismatch:
        return "Refusing to control container " + text_ +
               " because its ownership marker does not match this app session.";
    case Case::healthCheckTimedOut:
        // The timeout goes through swiftDoubleDescription rather than std::to_string, which would
        // print six decimals (30 becomes 30.000000).
        return withOutput("Container runtime health check timed out after " + swiftDoubleDescription(timeout_) +
                              "s at " + text_ + ".",
                          runtimeOutput_);
    case Case::runtimeStoppedBeforeHealthy:
        return withOutput("Nuvra Ziro runtime stopped before it became ready.", runtimeOutput_);
    case Case::versionResponseInvalid: return "Apple container returned an invalid version response.";
    case Case::serviceVersionUnavailable:
        return "Apple container service did not report a compatible API server version.";
    }
    return {};
}

// Every stored field is compared, including those a case leaves at their defaults.
bool AppleContainerRuntimeError::operator==(const AppleContainerRuntimeError& other) const {
    return case_ == other.case_ && text_ == other.text_ && secondText_ == other.secondText_ &&
           number_ == other.number_ && timeout_ == other.timeout_ && runtimeOutput_ == other.runtimeOutput_;
}

}  // namespace nz
