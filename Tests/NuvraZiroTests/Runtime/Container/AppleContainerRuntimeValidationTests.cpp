/*
 * Checks AppleContainerRuntimeValidation against a table of one-field changes to a known-good
 * configuration, and checks which rule is reported first. It also covers symbolic-link resolution
 * in the disjointness check and the filtered command environments. Each row starts from a fresh
 * validContainerConfiguration, applies its mutation, and compares the thrown
 * AppleContainerRuntimeError with the expected one, or expects none. The numbered comments in the
 * table group rows by rule. TheFirstBrokenRuleIsReported shows that when several rules break, the
 * one with the lower number there is reported.
 */
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ContainerTestConfiguration.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "TemporaryDirectory.hpp"

using nz::AppleContainerRuntimeConfiguration;
using nz::AppleContainerRuntimeError;
using nz::AppleContainerRuntimeValidation;
using nz::URL;
using nz::test::validContainerConfiguration;

namespace {

using Mutation = std::function<void(AppleContainerRuntimeConfiguration&)>;

// One table row: a label for failure output, a change to apply to a valid configuration, and the
// error validate must throw.
struct RuleCase {
    std::string name;
    Mutation mutate;
    std::optional<AppleContainerRuntimeError> expected;  // nothing: the configuration passes
};

AppleContainerRuntimeError invalid(const std::string& message) {
    return AppleContainerRuntimeError::invalidConfiguration(message);
}

// The parse result is dereferenced without a check, so each literal passed here must be accepted
// by URL::parse, relative file: forms included.
URL parsed(const std::string& text) { return *URL::parse(text); }

// Turns validate's exception into a value, so rows can compare errors with EXPECT_EQ; exceptions
// of any other type propagate and fail the test.
std::optional<AppleContainerRuntimeError> validationError(const AppleContainerRuntimeConfiguration& configuration) {
    try {
        AppleContainerRuntimeValidation::validate(configuration);
        return std::nullopt;
    } catch (const AppleContainerRuntimeError& error) {
        return error;
    }
}

// Non-finite values, used to show that duration rules reject NaN and infinity as well as zero and
// negatives.
const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

}  // namespace

TEST(AppleContainerRuntimeValidationTests, ValidConfigurationPasses) {
    // The baseline must pass, or every row would report the baseline's own error instead of the
    // one its mutation causes.
    EXPECT_EQ(validationError(validContainerConfiguration()), std::nullopt);
}

// Messages shared by several rows are built once, so each row only names which rule must fire.
TEST(AppleContainerRuntimeValidationTests, RulesTable) {
    const auto disjoint =
        invalid("workspace, state, Codex home, and runtime work directories must be mutually disjoint");
    const auto timeoutStartup = invalid("startup timeout must be positive");
    const auto timeoutShutdown = invalid("shutdown timeout must be positive");
    const auto pollInterval = invalid("health poll interval must be positive");
    const auto exitInterval = invalid("exit check interval must be a finite number of seconds");
    const auto cpu = invalid("runtime CPU limit must be between 1 and 32");
    const auto memory = invalid("runtime memory limit must be between 2G and 64G");
    const auto openFiles = invalid("runtime open-file limits are invalid");
    const auto credentialValue =
        invalid("environment value for GITHUB_TOKEN must be non-empty and contain no NUL bytes");

    // Rows also fix the boundaries. Reserved-path and disjointness overlap is judged by whole path
    // components, so /runtimes, /runtime/state-old and StateWork beside State all pass. The exit
    // check interval alone accepts zero and negatives but still rejects NaN, infinity and 1e300.
    // The startup timeout may equal maximumDurationSeconds. Environment keys must match exactly,
    // so github_token is refused.
    const std::vector<RuleCase> cases{
        // 1
        {"tool as a web address", [](auto& c) { c.containerCLIURL = parsed("https://example.invalid/container"); },
         invalid("container CLI must be a file URL")},
        // 2 to 5
        {"workspace as a web address", [](auto& c) { c.workspaceDirectory = parsed("https://example.invalid/ws"); },
         invalid("workspace must be an absolute file URL")},
        {"workspace relative", [](auto& c) { c.workspaceDirectory = parsed("file:Workspace"); },
         invalid("workspace must be an absolute file URL")},
        {"state relative", [](auto& c) { c.stateDirectory = parsed("file:State"); },
         invalid("state directory must be an absolute file URL")},
        {"Codex home not a file", [](auto& c) { c.codexHomeDirectory = parsed("http://127.0.0.1/codex"); },
         invalid("Codex home directory must be an absolute file URL")},
        {"work relative", [](auto& c) { c.workDirectory = parsed("file:Work"); },
         invalid("runtime work directory must be an absolute file URL")},
        // 6, before standardisation and for every directory
        {"comma in workspace", [](auto& c) { c.workspaceDirectory = URL::fileURL("/home/user/a,b", true); },
         invalid("mount paths must not contain commas or line breaks")},
        {"line feed in state", [](auto& c) { c.stateDirectory = URL::fileURL("/home/user/S/State\nx", true); },
         invalid("mount paths must not contain commas or line breaks")},
        {"carriage return in work", [](auto& c) { c.workDirectory = URL::fileURL("/home/user/S/Work\r", true); },
         invalid("mount paths must not contain commas or line breaks")},
        // 7 to 10
        {"workspace resolving to the root", [](auto& c) { c.workspaceDirectory = parsed("file:///tmp/.."); },
         invalid("workspace must not be the filesystem root")},
        {"state at the root", [](auto& c) { c.stateDirectory = parsed("file:///"); },
         invalid("state directory must not be the filesystem root")},
        {"Codex home at the root", [](auto& c) { c.codexHomeDirectory = parsed("file:///a/../"); },
         invalid("Codex home directory must not be the filesystem root")},
        {"work at the root", [](auto& c) { c.workDirectory = parsed("file:///./"); },
         invalid("runtime work directory must not be the filesystem root")},
        // 11
        {"workspace at /runtime", [](auto& c) { c.workspaceDirectory = URL::fileURL("/runtime", true); },
         invalid("workspace must not overlap reserved runtime mount paths")},
        {"workspace inside /runtime/work",
         [](auto& c) { c.workspaceDirectory = URL::fileURL("/runtime/work/p", true); },
         invalid("workspace must not overlap reserved runtime mount paths")},
        {"workspace at /runtime/home", [](auto& c) { c.workspaceDirectory = URL::fileURL("/runtime/home"); },
         invalid("workspace must not overlap reserved runtime mount paths")},
        {"workspace sharing only a prefix", [](auto& c) { c.workspaceDirectory = URL::fileURL("/runtimes", true); },
         std::nullopt},
        {"workspace at /runtime/state-old", [](auto& c) { c.workspaceDirectory = URL::fileURL("/runtime/state-old"); },
         std::nullopt},
        // 12
        {"state inside the workspace",
         [](auto& c) { c.stateDirectory = URL::fileURL("/home/user/Workspace/.state", true); }, disjoint},
        {"work equal to Codex home with and without a trailing slash",
         [](auto& c) {
             // The same path with and without a trailing slash must count as equal, so the
             // directory marker plays no part in the comparison.
             c.codexHomeDirectory = URL::fileURL("/home/user/Support/Runtime/Shared", true);
             c.workDirectory = URL::fileURL("/home/user/Support/Runtime/Shared", false);
         },
         disjoint},
        {"workspace inside work after standardisation",
         [](auto& c) { c.workspaceDirectory = parsed("file:///home/user/Support/Runtime/Work/x/../y/"); }, disjoint},
        {"siblings sharing a prefix",
         [](auto& c) { c.workDirectory = URL::fileURL("/home/user/Support/Runtime/StateWork", true); }, std::nullopt},
        // 13
        {"image without digest", [](auto& c) { c.image = "nuvra-code-runtime:latest"; },
         invalid("runtime image must be pinned by a sha256 digest")},
        // 14 to 16, with values that are not a number or too large for any clock
        {"startup timeout zero", [](auto& c) { c.startupTimeout = 0; }, timeoutStartup},
        {"startup timeout negative", [](auto& c) { c.startupTimeout = -1; }, timeoutStartup},
        {"startup timeout not a number", [](auto& c) { c.startupTimeout = notANumber; }, timeoutStartup},
        {"startup timeout infinite", [](auto& c) { c.startupTimeout = infinity; }, timeoutStartup},
        {"startup timeout huge", [](auto& c) { c.startupTimeout = 1e300; }, timeoutStartup},
        {"startup timeout at the maximum",
         [](auto& c) { c.startupTimeout = AppleContainerRuntimeValidation::maximumDurationSeconds; }, std::nullopt},
        {"shutdown timeout zero", [](auto& c) { c.shutdownTimeout = 0; }, timeoutShutdown},
        {"shutdown timeout infinite", [](auto& c) { c.shutdownTimeout = infinity; }, timeoutShutdown},
        {"shutdown timeout not a number", [](auto& c) { c.shutdownTimeout = notANumber; }, timeoutShutdown},
        {"poll interval zero", [](auto& c) { c.healthPollInterval = 0; }, pollInterval},
        {"poll interval huge", [](auto& c) { c.healthPollInterval = 1e19; }, pollInterval},
        {"exit check interval zero", [](auto& c) { c.exitCheckInterval = 0; }, std::nullopt},
        {"exit check interval negative", [](auto& c) { c.exitCheckInterval = -1; }, std::nullopt},
        {"exit check interval not a number", [](auto& c) { c.exitCheckInterval = notANumber; }, exitInterval},
        {"exit check interval infinite", [](auto& c) { c.exitCheckInterval = -infinity; }, exitInterval},
        {"exit check interval huge", [](auto& c) { c.exitCheckInterval = 1e300; }, exitInterval},
        // 17 to 19
        {"no CPU", [](auto& c) { c.cpuCount = 0; }, cpu},
        {"33 CPUs", [](auto& c) { c.cpuCount = 33; }, cpu},
        {"1 CPU", [](auto& c) { c.cpuCount = 1; }, std::nullopt},
        {"32 CPUs", [](auto& c) { c.cpuCount = 32; }, std::nullopt},
        {"1G memory", [](auto& c) { c.memoryLimitGigabytes = 1; }, memory},
        {"65G memory", [](auto& c) { c.memoryLimitGigabytes = 65; }, memory},
        {"2G memory", [](auto& c) { c.memoryLimitGigabytes = 2; }, std::nullopt},
        {"64G memory", [](auto& c) { c.memoryLimitGigabytes = 64; }, std::nullopt},
        {"soft limit 1023", [](auto& c) { c.openFileSoftLimit = 1023; }, openFiles},
        {"hard limit below soft", [](auto& c) { c.openFileHardLimit = c.openFileSoftLimit - 1; }, openFiles},
        {"hard limit 1048577", [](auto& c) { c.openFileHardLimit = 1048577; }, openFiles},
        {"soft limit above the maximum",
         [](auto& c) {
             // Both limits at 1048577 fail even though hard is not below soft, so the ceiling
             // bounds the soft limit too.
             c.openFileSoftLimit = 1048577;
             c.openFileHardLimit = 1048577;
         },
         openFiles},
        {"limits at both ends",
         [](auto& c) {
             // 1024 and 1048576 are the inclusive bounds; one step beyond either fails.
             c.openFileSoftLimit = 1024;
             c.openFileHardLimit = 1048576;
         },
         std::nullopt},
        {"equal limits",
         [](auto& c) {
             // A soft limit equal to the hard limit passes; only a hard limit below the soft one
             // fails.
             c.openFileSoftLimit = 1048576;
             c.openFileHardLimit = 1048576;
         },
         std::nullopt},
        // 20
        // clang-format off
        {"PATH in the environment", [](auto& c) { c.environment = {{"PATH", "/usr/bin"}}; },
         AppleContainerRuntimeError::unsafeEnvironmentKey("PATH")},
        {"key differing in case", [](auto& c) { c.environment = {{"github_token", "t"}}; },
         AppleContainerRuntimeError::unsafeEnvironmentKey("github_token")},
        {"empty credential", [](auto& c) { c.environment = {{"GITHUB_TOKEN", ""}}; }, credentialValue},
        {"credential with NUL", [](auto& c) { c.environment = {{"GITHUB_TOKEN", std::string("a\0b", 3)}}; },
         credentialValue},
        {"both credentials", [](auto& c) { c.environment = {{"GH_TOKEN", "a"}, {"GITHUB_TOKEN", "b"}}; },
         std::nullopt},
        // clang-format on
        {"empty environment", [](auto& c) { c.environment = {}; }, std::nullopt},
    };
    // A fresh configuration for each row keeps mutations from piling up, so each row tests only
    // its own change.
    for (const auto& testCase : cases) {
        auto configuration = validContainerConfiguration();
        testCase.mutate(configuration);
        EXPECT_EQ(validationError(configuration), testCase.expected) << testCase.name;
    }
}

// With four rules broken at once, the unpinned image is reported ahead of the CPU, startup timeout
// and PATH rules.
TEST(AppleContainerRuntimeValidationTests, TheFirstBrokenRuleIsReported) {
    auto configuration = validContainerConfiguration();
    configuration.cpuCount = 0;
    configuration.startupTimeout = 0;
    configuration.image = "unpinned";
    configuration.environment = {{"PATH", "/bin"}};
    EXPECT_EQ(validationError(configuration), invalid("runtime image must be pinned by a sha256 digest"));

    // The reserved /runtime workspace and the comma in the state path are both broken, and the
    // comma rule is reported.
    configuration.workspaceDirectory = URL::fileURL("/runtime", true);
    configuration.stateDirectory = URL::fileURL("/a,b", true);
    EXPECT_EQ(validationError(configuration), invalid("mount paths must not contain commas or line breaks"));
    configuration.codexHomeDirectory = *URL::parse("file:relative");
    EXPECT_EQ(validationError(configuration), invalid("Codex home directory must be an absolute file URL"));
}

// requireMutuallyDisjointMountPaths takes a flag that resolves symbolic links. Without it,
// CodexHome is compared as its own path; with it, the link leads into Workspace and the overlap is
// caught.
TEST(AppleContainerRuntimeValidationTests, DisjointnessCanResolveSymbolicLinks) {
    nz::test::TemporaryDirectory directory;
    std::filesystem::create_directories(directory / "Support/Runtime/State");
    std::filesystem::create_directories(directory / "Workspace");
    // The Codex home is a link to a directory inside the workspace.
    std::filesystem::create_directory_symlink(directory / "Workspace", directory / "Support/Runtime/CodexHome");

    auto configuration = validContainerConfiguration(directory.path().string());
    // Without link resolution, paths are compared as written and CodexHome looks separate, so no
    // error is expected.
    EXPECT_NO_THROW(AppleContainerRuntimeValidation::requireMutuallyDisjointMountPaths(configuration, false));
    try {
        AppleContainerRuntimeValidation::requireMutuallyDisjointMountPaths(configuration, true);
        ADD_FAILURE() << "overlap through a link was accepted";
    } catch (const AppleContainerRuntimeError& error) {
        EXPECT_EQ(error,
                  invalid("workspace, state, Codex home, and runtime work directories must be mutually disjoint"));
    }
}

// Keys are kept only on an exact match with the allowed list. Path and home are dropped despite
// matching PATH and HOME when case is ignored, and GITHUB_TOKEN and DISPLAY are dropped as well.
TEST(AppleContainerRuntimeValidationTests, SanitizedCommandEnvironmentKeepsOnlyTheNineKeys) {
    const std::map<std::string, std::string> environment{
        {"PATH", "/usr/bin:/bin"},  {"TMPDIR", "/tmp/x"},   {"LC_ALL", "C.UTF-8"},
        {"GITHUB_TOKEN", "secret"}, {"Path", "/other"},     {"home", "/lower"},
        {"DISPLAY", ":0"},          {"HOME", "/home/user"}, {"TZ", "UTC"},
    };
    EXPECT_EQ(AppleContainerRuntimeValidation::sanitizedCommandEnvironment(environment),
              (std::map<std::string, std::string>{{"HOME", "/home/user"},
                                                  {"LC_ALL", "C.UTF-8"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"TMPDIR", "/tmp/x"},
                                                  {"TZ", "UTC"}}));
    // An environment with no allowed key yields an empty map.
    EXPECT_TRUE(AppleContainerRuntimeValidation::sanitizedCommandEnvironment({{"SHELL", "/bin/sh"}}).empty());

    // The result of sanitizedProcessEnvironment is not fixed by this test, so each returned key is
    // only checked for membership in safeCommandEnvironmentKeys.
    for (const auto& [key, value] : AppleContainerRuntimeValidation::sanitizedProcessEnvironment()) {
        EXPECT_NE(std::find(AppleContainerRuntimeValidation::safeCommandEnvironmentKeys.begin(),
                            AppleContainerRuntimeValidation::safeCommandEnvironmentKeys.end(), key),
                  AppleContainerRuntimeValidation::safeCommandEnvironmentKeys.end())
            << key;
    }
}
