#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "Runtime/Container/AppleContainerRuntimeConfiguration.hpp"
#include "Runtime/Container/AppleContainerSemanticVersion.hpp"

namespace nz {

// The static checks of the container road: configuration rules, supported versions and the
// environment filter for tool runs (the name checks of a launch are RuntimeNames'). Every check throws
// AppleContainerRuntimeError for the first rule broken.
struct AppleContainerRuntimeValidation {
    // The only keys a configuration's environment may hold; compared exactly.
    static constexpr std::array<std::string_view, 2> allowedEnvironmentKeys{"GH_TOKEN", "GITHUB_TOKEN"};
    // The only variables of the application's own environment that reach a tool run.
    static constexpr std::array<std::string_view, 9> safeCommandEnvironmentKeys{
        "HOME", "LANG", "LC_ALL", "LC_CTYPE", "PATH", "TEMP", "TMP", "TMPDIR", "TZ"};
    // Timeouts and intervals above this many seconds are refused, so that every conversion of a
    // configured duration to whole seconds or to a clock duration stays defined.
    static constexpr double maximumDurationSeconds = 2147483647.0;

    // The configuration rules, in order; throws at the first one broken.
    static void validate(const AppleContainerRuntimeConfiguration& configuration);
    // Throws invalidConfiguration when two of the workspace, state, Codex home and work
    // directories coincide or one lies inside another. With resolvingSymlinks the paths are
    // compared after their symbolic links are resolved (the directories should exist then).
    static void requireMutuallyDisjointMountPaths(const AppleContainerRuntimeConfiguration& configuration,
                                                  bool resolvingSymlinks);
    // Accepts 1.2.0 up to, not including, 2.0.0; throws unsupportedVersion otherwise.
    static void requireSupported(const AppleContainerSemanticVersion& version);

    // The entries whose key is one of safeCommandEnvironmentKeys, values unchanged.
    static std::map<std::string, std::string> sanitizedCommandEnvironment(
        const std::map<std::string, std::string>& environment);
    // This process's environment, filtered the same way.
    static std::map<std::string, std::string> sanitizedProcessEnvironment();
};

}  // namespace nz
