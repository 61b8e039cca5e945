/*
 * Checks a container runtime configuration before use, accepts container tool versions from 1.2 up
 * to 2.0, and filters environments passed to tool runs. validate runs its rules in a fixed order,
 * so the first broken rule decides the error. The path rules rely on two lexical helpers:
 * liesInside compares path prefixes and overlaps combines them. requireMutuallyDisjointMountPaths
 * is also public, so callers can repeat the check after resolving symbolic links. The sanitizing
 * functions keep only the fixed safe keys, whether the source is a given map or the process's own
 * environment.
 */
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Runtime/Container/AppleContainerImageReference.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"

// The POSIX process environment: a null-terminated array of "KEY=value" strings, read by
// sanitizedProcessEnvironment.
extern char** environ;

namespace nz {

namespace {

// Every configuration rule except the environment key check reports through this one error kind.
AppleContainerRuntimeError invalid(std::string message) {
    return AppleContainerRuntimeError::invalidConfiguration(std::move(message));
}

// Accepts only a file URL whose raw, unstandardized path starts with "/".
bool isAbsoluteFileURL(const URL& url) { return url.isFileURL() && url.path().starts_with("/"); }

std::string standardizedPath(const URL& url) { return url.standardized().path(); }

// A begins with B and "/" (no second "/" when B already ends in one).
bool liesInside(const std::string& inner, const std::string& outer) {
    // The separator is added so that sibling names sharing a prefix do not count as nested:
    // "/a/bc" against "/a/b" tests the prefix "/a/b/" and is false.
    const std::string prefix = outer.ends_with("/") ? outer : outer + "/";
    return inner.starts_with(prefix);
}

// Symmetric. Equal paths count, and so do either one nested in the other.
bool overlaps(const std::string& first, const std::string& second) {
    return first == second || liesInside(first, second) || liesInside(second, first);
}

// Positive, a number, and small enough for every conversion the road makes of it.
bool isUsableDuration(double seconds) {
    // NaN fails both comparisons and is refused; so is zero.
    return seconds > 0 && seconds <= AppleContainerRuntimeValidation::maximumDurationSeconds;
}

}  // namespace

// Any number of the checks may throw, and nothing is changed on success.
void AppleContainerRuntimeValidation::validate(const AppleContainerRuntimeConfiguration& configuration) {
    if (!configuration.containerCLIURL.isFileURL()) throw invalid("container CLI must be a file URL");

    // Keeps each directory's two messages with its URL so that one loop per rule can name the
    // offending directory.
    struct Directory {
        const URL& url;
        const char* absoluteMessage;
        const char* rootMessage;
    };
    const Directory directories[] = {
        {configuration.workspaceDirectory, "workspace must be an absolute file URL",
         "workspace must not be the filesystem root"},
        {configuration.stateDirectory, "state directory must be an absolute file URL",
         "state directory must not be the filesystem root"},
        {configuration.codexHomeDirectory, "Codex home directory must be an absolute file URL",
         "Codex home directory must not be the filesystem root"},
        {configuration.workDirectory, "runtime work directory must be an absolute file URL",
         "runtime work directory must not be the filesystem root"},
    };
    // All four directories must pass this rule before the next rule is applied to any of them.
    for (const auto& directory : directories) {
        if (!isAbsoluteFileURL(directory.url)) throw invalid(directory.absoluteMessage);
    }
    for (const auto& directory : directories) {
        // Tests the raw path, before standardizing, for commas, newlines and carriage returns.
        if (directory.url.path().find_first_of(",\n\r") != std::string::npos) {
            throw invalid("mount paths must not contain commas or line breaks");
        }
    }
    for (const auto& directory : directories) {
        // Uses the standardized path, so a URL that standardizes to the root is also refused.
        if (standardizedPath(directory.url) == "/") throw invalid(directory.rootMessage);
    }

    const std::string workspace = standardizedPath(configuration.workspaceDirectory);
    // The workspace may not equal, lie under, or contain these paths. For example, "/runtime"
    // contains "/runtime/state" and is refused.
    for (const char* reserved : {"/runtime/state", "/runtime/home", "/runtime/codex-home", "/runtime/work"}) {
        if (overlaps(workspace, reserved)) throw invalid("workspace must not overlap reserved runtime mount paths");
    }
    // Compares the paths lexically here. Symbolic links are not resolved at this point, because
    // the directories may not exist yet.
    requireMutuallyDisjointMountPaths(configuration, false);

    if (!AppleContainerImageReference::isDigestPinnedImage(configuration.image)) {
        throw invalid("runtime image must be pinned by a sha256 digest");
    }
    if (!isUsableDuration(configuration.startupTimeout)) throw invalid("startup timeout must be positive");
    if (!isUsableDuration(configuration.shutdownTimeout)) throw invalid("shutdown timeout must be positive");
    if (!isUsableDuration(configuration.healthPollInterval)) throw invalid("health poll interval must be positive");
    // Zero and negative intervals only mean "check at every poll"; a value that is not a finite
    // number of seconds cannot be added to a clock.
    if (!std::isfinite(configuration.exitCheckInterval) ||
        std::fabs(configuration.exitCheckInterval) > maximumDurationSeconds) {
        throw invalid("exit check interval must be a finite number of seconds");
    }
    // Inclusive ranges: 1 to 32 CPUs and 2 to 64 gigabytes.
    if (configuration.cpuCount < 1 || configuration.cpuCount > 32) {
        throw invalid("runtime CPU limit must be between 1 and 32");
    }
    if (configuration.memoryLimitGigabytes < 2 || configuration.memoryLimitGigabytes > 64) {
        throw invalid("runtime memory limit must be between 2G and 64G");
    }
    // Soft limit from 1024 to 1048576, and hard limit from the soft limit up to 1048576. Equal
    // values are allowed.
    if (configuration.openFileSoftLimit < 1024 || configuration.openFileSoftLimit > 1048576 ||
        configuration.openFileHardLimit < configuration.openFileSoftLimit ||
        configuration.openFileHardLimit > 1048576) {
        throw invalid("runtime open-file limits are invalid");
    }
    for (const auto& [key, value] : configuration.environment) {
        // A key outside the allowed list gets its own error kind, with the key attached.
        if (std::find(allowedEnvironmentKeys.begin(), allowedEnvironmentKeys.end(), key) ==
            allowedEnvironmentKeys.end()) {
            throw AppleContainerRuntimeError::unsafeEnvironmentKey(key);
        }
        if (value.empty() || value.find('\0') != std::string::npos) {
            throw invalid("environment value for " + key + " must be non-empty and contain no NUL bytes");
        }
    }
}

void AppleContainerRuntimeValidation::requireMutuallyDisjointMountPaths(
    const AppleContainerRuntimeConfiguration& configuration, bool resolvingSymlinks) {
    std::vector<std::string> paths;
    for (const URL* url : {&configuration.workspaceDirectory, &configuration.stateDirectory,
                           &configuration.codexHomeDirectory, &configuration.workDirectory}) {
        std::string path = standardizedPath(*url);
        if (resolvingSymlinks) {
            std::error_code error;
            // weakly_canonical resolves the parts of the path that exist. On any error the
            // standardized path is kept as it is.
            const auto resolved = std::filesystem::weakly_canonical(path, error);
            if (!error) path = standardizedPath(URL::fileURL(resolved.string()));
        }
        paths.push_back(std::move(path));
    }
    // With four directories this checks all six unordered pairs once.
    for (std::size_t first = 0; first < paths.size(); ++first) {
        for (std::size_t second = first + 1; second < paths.size(); ++second) {
            if (overlaps(paths[first], paths[second])) {
                throw invalid("workspace, state, Codex home, and runtime work directories must be mutually disjoint");
            }
        }
    }
}

void AppleContainerRuntimeValidation::requireSupported(const AppleContainerSemanticVersion& version) {
    // Any 1.x with minor 2 or higher passes, whatever the patch number. Major 0 and major 2 or
    // above are rejected.
    if (version.major == 1 && version.minor >= 2) return;
    throw AppleContainerRuntimeError::unsupportedVersion(
        version.text(), ">=" + AppleContainerRuntimeConfiguration::minimumSupportedVersion.text() + ", <2.0.0");
}

std::map<std::string, std::string> AppleContainerRuntimeValidation::sanitizedCommandEnvironment(
    const std::map<std::string, std::string>& environment) {
    std::map<std::string, std::string> result;
    // Only keys present in the source map are copied, so a missing safe key is simply absent from
    // the result.
    for (const auto key : safeCommandEnvironmentKeys) {
        if (auto found = environment.find(std::string(key)); found != environment.end()) result.insert(*found);
    }
    return result;
}

std::map<std::string, std::string> AppleContainerRuntimeValidation::sanitizedProcessEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Entries without "=" are skipped.
        if (equals == std::string_view::npos) continue;
        // emplace keeps the first value when a key appears twice in the environment.
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return sanitizedCommandEnvironment(environment);
}

}  // namespace nz
