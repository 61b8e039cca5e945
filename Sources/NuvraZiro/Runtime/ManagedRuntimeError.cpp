/*
 * Builds and describes the errors of the managed-process runtime. Each factory fills only the
 * fields its case needs and leaves the rest at the constructor's defaults (empty text, zeros).
 * Because of that, description() and operator== can read every field without knowing which ones
 * the case uses. description() picks the sentence by case and adds the payload. operator<< and
 * PrintTo both print that same description.
 */
#include "Runtime/ManagedRuntimeError.hpp"

#include <ostream>
#include <utility>

#include "Support/Numbers.hpp"

namespace nz {

// All fields are set here and never change afterwards. A case that carries no text or number keeps
// an empty string and zeros in those fields.
ManagedRuntimeError::ManagedRuntimeError(Case errorCase, std::string text, std::int64_t first, std::int64_t second,
                                         double timeout)
    : case_(errorCase), text_(std::move(text)), first_(first), second_(second), timeout_(timeout) {}

ManagedRuntimeError ManagedRuntimeError::endpointMustBeLoopback(std::string endpoint) {
    return ManagedRuntimeError(Case::endpointMustBeLoopback, std::move(endpoint));
}
ManagedRuntimeError ManagedRuntimeError::invalidConfiguration(std::string message) {
    return ManagedRuntimeError(Case::invalidConfiguration, std::move(message));
}
ManagedRuntimeError ManagedRuntimeError::helperMissing(std::string path) {
    return ManagedRuntimeError(Case::helperMissing, std::move(path));
}
ManagedRuntimeError ManagedRuntimeError::helperNotExecutable(std::string path) {
    return ManagedRuntimeError(Case::helperNotExecutable, std::move(path));
}
ManagedRuntimeError ManagedRuntimeError::launchFailed(std::string description) {
    return ManagedRuntimeError(Case::launchFailed, std::move(description));
}
ManagedRuntimeError ManagedRuntimeError::portReservationFailed(std::string systemErrorText) {
    return ManagedRuntimeError(Case::portReservationFailed, std::move(systemErrorText));
}
// The port is stored as a full 64-bit value. This keeps the exact number the allocator returned,
// even one outside 0 to 65535, so the message shows it unchanged.
ManagedRuntimeError ManagedRuntimeError::invalidEphemeralPort(std::int64_t port) {
    return ManagedRuntimeError(Case::invalidEphemeralPort, {}, port);
}
ManagedRuntimeError ManagedRuntimeError::ephemeralPortRequiresIPv4Loopback(std::string endpoint) {
    return ManagedRuntimeError(Case::ephemeralPortRequiresIPv4Loopback, std::move(endpoint));
}
// The status is stored as 64 bits and cut back to 32 bits by status(). A value always fits,
// because the factory only accepts an int32. For example, processExited(-1) is described as "...
// (status -1)".
ManagedRuntimeError ManagedRuntimeError::processExited(std::int32_t status) {
    return ManagedRuntimeError(Case::processExited, {}, status);
}
// The endpoint is stored in text_, which endpoint() also reads. The timeout is the only payload
// kept in timeout_.
ManagedRuntimeError ManagedRuntimeError::healthCheckTimedOut(std::string endpoint, double timeout) {
    return ManagedRuntimeError(Case::healthCheckTimedOut, std::move(endpoint), 0, 0, timeout);
}
// The expected identifier goes in first_ and the actual one in second_. The message prints them in
// that order, e.g. "(expected 41, got 57)".
ManagedRuntimeError ManagedRuntimeError::processOwnershipChanged(std::int32_t expected, std::int32_t actual) {
    return ManagedRuntimeError(Case::processOwnershipChanged, {}, expected, actual);
}
ManagedRuntimeError ManagedRuntimeError::stopTimedOut(std::int32_t processIdentifier, double timeout) {
    return ManagedRuntimeError(Case::stopTimedOut, {}, processIdentifier, 0, timeout);
}
ManagedRuntimeError ManagedRuntimeError::invalidProcessIdentifier() {
    return ManagedRuntimeError(Case::invalidProcessIdentifier);
}

// Each case returns a fixed prefix plus its payload. The case labels have no break, since every
// one of them returns.
std::string ManagedRuntimeError::description() const {
    switch (case_) {
    case Case::endpointMustBeLoopback: return "Runtime endpoint must be loopback: " + text_;
    case Case::invalidConfiguration: return "Invalid runtime configuration: " + text_;
    case Case::helperMissing: return "Bundled runtime helper was not found at " + text_;
    case Case::helperNotExecutable: return "Bundled runtime helper is not executable at " + text_;
    case Case::launchFailed: return "Runtime helper failed to launch: " + text_;
    case Case::portReservationFailed: return "Runtime loopback port could not be reserved: " + text_;
    case Case::invalidEphemeralPort:
        return "Runtime port allocator returned an invalid port: " + std::to_string(first_);
    case Case::ephemeralPortRequiresIPv4Loopback:
        return "Ephemeral runtime ports require a 127.0.0.1 endpoint: " + text_;
    case Case::processExited:
        return "Runtime helper exited before becoming healthy (status " + std::to_string(status()) + ")";
    case Case::healthCheckTimedOut:
        return "Runtime health check timed out after " + swiftDoubleDescription(timeout_) + "s at " + text_;
    case Case::processOwnershipChanged:
        return "Runtime process ownership changed (expected " + std::to_string(expected()) + ", got " +
               std::to_string(actual()) + ")";
    case Case::stopTimedOut:
        return "Runtime helper " + std::to_string(processIdentifier()) + " did not stop within " +
               swiftDoubleDescription(timeout_) + "s";
    case Case::invalidProcessIdentifier: return "Runtime helper did not return a valid process identifier";
    }
    // Reached only when case_ holds a value that is none of the listed cases. It then gets the
    // invalidProcessIdentifier text.
    return "Runtime helper did not return a valid process identifier";
}

// Unused fields are always at their defaults, so comparing all five fields means "same case and
// same payload". For example, healthCheckTimedOut("x", 5) equals another healthCheckTimedOut("x",
// 5), but not healthCheckTimedOut("x", 10).
bool ManagedRuntimeError::operator==(const ManagedRuntimeError& other) const {
    // Doubles compare by value, as Swift's synthesised equality does (NaN is never equal).
    return case_ == other.case_ && text_ == other.text_ && first_ == other.first_ && second_ == other.second_ &&
           timeout_ == other.timeout_;
}

std::ostream& operator<<(std::ostream& stream, const ManagedRuntimeError& error) {
    return stream << error.description();
}

// GoogleTest looks this function up by its name to print the value in assertion failures.
void PrintTo(const ManagedRuntimeError& error, std::ostream* stream) { *stream << error.description(); }

}  // namespace nz
