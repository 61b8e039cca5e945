#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// Errors of the managed-process runtime road; the loopback port reservation throws
// portReservationFailed and invalidEphemeralPort. Equal when case and payload are equal.
class ManagedRuntimeError : public DescribedError {
public:
    enum class Case {
        endpointMustBeLoopback,             // text(): the endpoint's absolute address
        invalidConfiguration,               // text(): the rule broken
        helperMissing,                      // text(): the helper's path
        helperNotExecutable,                // text(): the helper's path
        launchFailed,                       // text(): the launch error's description
        portReservationFailed,              // text(): the system's error text
        invalidEphemeralPort,               // port()
        ephemeralPortRequiresIPv4Loopback,  // text(): the endpoint's absolute address
        processExited,                      // status()
        healthCheckTimedOut,                // endpoint() (= text()), timeout()
        processOwnershipChanged,            // expected(), actual()
        stopTimedOut,                       // processIdentifier(), timeout()
        invalidProcessIdentifier,           // no payload
    };

    static ManagedRuntimeError endpointMustBeLoopback(std::string endpoint);
    static ManagedRuntimeError invalidConfiguration(std::string message);
    static ManagedRuntimeError helperMissing(std::string path);
    static ManagedRuntimeError helperNotExecutable(std::string path);
    static ManagedRuntimeError launchFailed(std::string description);
    static ManagedRuntimeError portReservationFailed(std::string systemErrorText);
    static ManagedRuntimeError invalidEphemeralPort(std::int64_t port);
    static ManagedRuntimeError ephemeralPortRequiresIPv4Loopback(std::string endpoint);
    static ManagedRuntimeError processExited(std::int32_t status);
    static ManagedRuntimeError healthCheckTimedOut(std::string endpoint, double timeout);
    static ManagedRuntimeError processOwnershipChanged(std::int32_t expected, std::int32_t actual);
    static ManagedRuntimeError stopTimedOut(std::int32_t processIdentifier, double timeout);
    static ManagedRuntimeError invalidProcessIdentifier();

    Case errorCase() const { return case_; }
    // Text payload (also the endpoint of healthCheckTimedOut); empty for the other cases.
    const std::string& text() const { return text_; }
    const std::string& endpoint() const { return text_; }
    std::int64_t port() const { return first_; }
    std::int32_t status() const { return static_cast<std::int32_t>(first_); }
    std::int32_t expected() const { return static_cast<std::int32_t>(first_); }
    std::int32_t actual() const { return static_cast<std::int32_t>(second_); }
    std::int32_t processIdentifier() const { return static_cast<std::int32_t>(first_); }
    double timeout() const { return timeout_; }

    std::string description() const override;
    bool operator==(const ManagedRuntimeError& other) const;

private:
    explicit ManagedRuntimeError(Case errorCase, std::string text = {}, std::int64_t first = 0, std::int64_t second = 0,
                                 double timeout = 0);

    Case case_;
    std::string text_;
    std::int64_t first_;
    std::int64_t second_;
    double timeout_;
};

// The description (test failure messages, diagnostics).
std::ostream& operator<<(std::ostream& stream, const ManagedRuntimeError& error);
void PrintTo(const ManagedRuntimeError& error, std::ostream* stream);

}  // namespace nz
