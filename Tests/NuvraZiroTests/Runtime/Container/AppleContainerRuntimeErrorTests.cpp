/*
 * Fixes the exact user-facing text of each runtime error case and how errors compare. Each factory
 * builds one case with its payload. description() formats it, and what() must return the same
 * text, so any handler sees identical messages. Equality covers the case and every payload field,
 * and accessors expose the stored text, timeout and runtime output.
 */
#include "Runtime/Container/AppleContainerRuntimeError.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nz::AppleContainerRuntimeError;

namespace {

// Pairs an error with the description it must produce; the anonymous namespace keeps it local to
// this file.
struct DescriptionCase {
    AppleContainerRuntimeError error;
    std::string description;
};

}  // namespace

TEST(AppleContainerRuntimeErrorTests, EveryCaseHasItsExactDescription) {
    // The status prints as a signed number, so -9 appears as is. An empty service message still
    // leaves the space after 'retry.'. The health-check timeout prints with at least one decimal,
    // so 60 becomes 60.0s while 0.25 stays 0.25s.
    const std::vector<DescriptionCase> cases{
        {AppleContainerRuntimeError::unsupportedHost(25, "arm64"),
         "Apple container requires macOS 26 or later on Apple Silicon (found macOS 25, arm64)."},
        {AppleContainerRuntimeError::invalidConfiguration("host port must be positive"),
         "Invalid Apple container runtime configuration: host port must be positive"},
        {AppleContainerRuntimeError::containerCLIMissing("/usr/local/bin/container"),
         "Apple container is not installed at /usr/local/bin/container. Install Apple's signed package before "
         "starting Nuvra Ziro."},
        {AppleContainerRuntimeError::containerCLINotExecutable("/usr/local/bin/container"),
         "Apple container is installed but is not executable at /usr/local/bin/container."},
        {AppleContainerRuntimeError::commandLaunchFailed("No such file or directory"),
         "Apple container command could not be launched: No such file or directory"},
        {AppleContainerRuntimeError::commandFailed("stop", 1, "container is busy"),
         "Apple container command 'stop' failed with status 1: container is busy"},
        {AppleContainerRuntimeError::commandFailed("system version", -9, "no diagnostic output"),
         "Apple container command 'system version' failed with status -9: no diagnostic output"},
        {AppleContainerRuntimeError::unsupportedVersion("2.0.0", ">=1.2.0, <2.0.0"),
         "Apple container 2.0.0 is unsupported. Install a compatible >=1.2.0, <2.0.0 release."},
        {AppleContainerRuntimeError::serviceStopped("apiserver is not running"),
         "Apple container service is not running. Run 'container system start' and retry. apiserver is not running"},
        {AppleContainerRuntimeError::serviceStopped(""),
         "Apple container service is not running. Run 'container system start' and retry. "},
        {AppleContainerRuntimeError::unsafeEnvironmentKey("PATH"),
         "Environment key PATH is not permitted in the commercial container runtime."},
        {AppleContainerRuntimeError::containerLaunchFailed("Installed image t no longer matches the verified digest."),
         "Nuvra Ziro container failed to launch: Installed image t no longer matches the verified digest."},
        {AppleContainerRuntimeError::containerOwnershipMismatch("nuvra-code-abc"),
         "Refusing to control container nuvra-code-abc because its ownership marker does not match this app "
         "session."},
        {AppleContainerRuntimeError::healthCheckTimedOut("http://127.0.0.1:4000/health", 60, std::nullopt),
         "Container runtime health check timed out after 60.0s at http://127.0.0.1:4000/health."},
        {AppleContainerRuntimeError::healthCheckTimedOut("http://127.0.0.1:4000/health", 0.25, std::string()),
         "Container runtime health check timed out after 0.25s at http://127.0.0.1:4000/health."},
        {AppleContainerRuntimeError::healthCheckTimedOut("http://127.0.0.1:4000/health", 60, "listening failed"),
         "Container runtime health check timed out after 60.0s at http://127.0.0.1:4000/health. listening failed"},
        {AppleContainerRuntimeError::runtimeStoppedBeforeHealthy(std::nullopt),
         "Nuvra Ziro runtime stopped before it became ready."},
        {AppleContainerRuntimeError::runtimeStoppedBeforeHealthy(std::string()),
         "Nuvra Ziro runtime stopped before it became ready."},
        {AppleContainerRuntimeError::runtimeStoppedBeforeHealthy("exit 3"),
         "Nuvra Ziro runtime stopped before it became ready. exit 3"},
        {AppleContainerRuntimeError::versionResponseInvalid(), "Apple container returned an invalid version response."},
        {AppleContainerRuntimeError::serviceVersionUnavailable(),
         "Apple container service did not report a compatible API server version."},
    };
    // For both health-check and stop errors, extra output is appended after a space only when
    // present and non-empty, so nullopt and an empty string read alike. what() returns a C string
    // that must match description() character for character.
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.error.description(), testCase.description);
        EXPECT_STREQ(testCase.error.what(), testCase.description.c_str());
    }
}

TEST(AppleContainerRuntimeErrorTests, EqualityComparesCaseAndPayload) {
    // commandFailed compares the subcommand, status and output, so a change in status or
    // subcommand alone makes two errors differ.
    EXPECT_EQ(AppleContainerRuntimeError::commandFailed("stop", 1, "x"),
              AppleContainerRuntimeError::commandFailed("stop", 1, "x"));
    EXPECT_NE(AppleContainerRuntimeError::commandFailed("stop", 1, "x"),
              AppleContainerRuntimeError::commandFailed("stop", 2, "x"));
    EXPECT_NE(AppleContainerRuntimeError::commandFailed("stop", 1, "x"),
              AppleContainerRuntimeError::commandFailed("delete", 1, "x"));
    // The same path in two cases still differs, because the case is part of equality.
    EXPECT_NE(AppleContainerRuntimeError::containerCLIMissing("/a"),
              AppleContainerRuntimeError::containerCLINotExecutable("/a"));
    // nullopt and an empty string give the same description but are unequal, so equality looks at
    // the stored optional, not the formatted text.
    EXPECT_NE(AppleContainerRuntimeError::runtimeStoppedBeforeHealthy(std::nullopt),
              AppleContainerRuntimeError::runtimeStoppedBeforeHealthy(std::string()));
    EXPECT_EQ(AppleContainerRuntimeError::versionResponseInvalid(),
              AppleContainerRuntimeError::versionResponseInvalid());

    // For healthCheckTimedOut, text() holds the URL, timeout() the seconds and runtimeOutput() the
    // extra line.
    const auto error = AppleContainerRuntimeError::healthCheckTimedOut("http://e/health", 2.5, "line");
    EXPECT_EQ(error.errorCase(), AppleContainerRuntimeError::Case::healthCheckTimedOut);
    EXPECT_EQ(error.text(), "http://e/health");
    // 2.5 is exactly representable as a double, so EXPECT_EQ compares it without rounding error.
    EXPECT_EQ(error.timeout(), 2.5);
    EXPECT_EQ(error.runtimeOutput(), "line");
}
