/*
 * Checks that each ManagedRuntimeError factory produces one fixed message built from its payload,
 * and that equality depends on both the case and the payload. The first test pairs every factory
 * with its expected text and reads that text through both description() and what(). The second
 * test compares errors with each other and reads payloads back through the accessors.
 */
#include "Runtime/ManagedRuntimeError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

using nz::ManagedRuntimeError;

TEST(ManagedRuntimeErrorTests, EveryCaseHasItsText) {
    // Durations print with at least one decimal, so 30 gives "30.0s" and 0.2 gives "0.2s". Integer
    // payloads, including 0, -1 and -70000, print as plain signed numbers.
    const std::vector<std::pair<ManagedRuntimeError, std::string>> cases{
        {ManagedRuntimeError::endpointMustBeLoopback("http://example.com"),
         "Runtime endpoint must be loopback: http://example.com"},
        {ManagedRuntimeError::invalidConfiguration("startupTimeout must be positive"),
         "Invalid runtime configuration: startupTimeout must be positive"},
        {ManagedRuntimeError::helperMissing("/opt/r/helper"), "Bundled runtime helper was not found at /opt/r/helper"},
        {ManagedRuntimeError::helperNotExecutable("/opt/r/helper"),
         "Bundled runtime helper is not executable at /opt/r/helper"},
        {ManagedRuntimeError::launchFailed("Permission denied"), "Runtime helper failed to launch: Permission denied"},
        {ManagedRuntimeError::portReservationFailed("Address already in use"),
         "Runtime loopback port could not be reserved: Address already in use"},
        {ManagedRuntimeError::invalidEphemeralPort(0), "Runtime port allocator returned an invalid port: 0"},
        {ManagedRuntimeError::invalidEphemeralPort(-70000), "Runtime port allocator returned an invalid port: -70000"},
        {ManagedRuntimeError::ephemeralPortRequiresIPv4Loopback("http://localhost"),
         "Ephemeral runtime ports require a 127.0.0.1 endpoint: http://localhost"},
        {ManagedRuntimeError::processExited(-1), "Runtime helper exited before becoming healthy (status -1)"},
        {ManagedRuntimeError::healthCheckTimedOut("http://127.0.0.1:5/health", 30),
         "Runtime health check timed out after 30.0s at http://127.0.0.1:5/health"},
        {ManagedRuntimeError::healthCheckTimedOut("http://127.0.0.1:5/health", 0.2),
         "Runtime health check timed out after 0.2s at http://127.0.0.1:5/health"},
        {ManagedRuntimeError::processOwnershipChanged(100, 200),
         "Runtime process ownership changed (expected 100, got 200)"},
        {ManagedRuntimeError::stopTimedOut(4242, 5), "Runtime helper 4242 did not stop within 5.0s"},
        {ManagedRuntimeError::invalidProcessIdentifier(), "Runtime helper did not return a valid process identifier"},
    };
    // Each case is checked through both paths, so the std::exception text and description() cannot
    // drift apart.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        // what() returns a C string, so it is wrapped in std::string to compare contents rather
        // than pointers.
        EXPECT_EQ(std::string(error.what()), text);
    }
}

TEST(ManagedRuntimeErrorTests, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(ManagedRuntimeError::invalidEphemeralPort(0), ManagedRuntimeError::invalidEphemeralPort(0));
    EXPECT_NE(ManagedRuntimeError::invalidEphemeralPort(0), ManagedRuntimeError::invalidEphemeralPort(1));
    EXPECT_NE(ManagedRuntimeError::helperMissing("/a"), ManagedRuntimeError::helperNotExecutable("/a"));
    // Both sides carry the payload 0 under different cases, so they only differ if the case takes
    // part in equality.
    EXPECT_NE(ManagedRuntimeError::processExited(0), ManagedRuntimeError::invalidEphemeralPort(0));
    EXPECT_NE(ManagedRuntimeError::stopTimedOut(1, 5), ManagedRuntimeError::stopTimedOut(1, 6));
    // Swapping expected and actual must give a different error, so the two identifiers are
    // compared in position and not as a set.
    EXPECT_NE(ManagedRuntimeError::processOwnershipChanged(1, 2), ManagedRuntimeError::processOwnershipChanged(2, 1));
    // The accessors return the payload that was passed to the factory, as the health-check URL and
    // the process id 7 show.
    EXPECT_EQ(ManagedRuntimeError::healthCheckTimedOut("u", 1).endpoint(), "u");
    EXPECT_EQ(ManagedRuntimeError::stopTimedOut(7, 5).processIdentifier(), 7);
    EXPECT_EQ(ManagedRuntimeError::invalidProcessIdentifier().errorCase(),
              ManagedRuntimeError::Case::invalidProcessIdentifier);
}

}  // namespace
