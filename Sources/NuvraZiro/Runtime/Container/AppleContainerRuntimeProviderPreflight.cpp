// Before a launch: a supported host, an executable tool of a supported version, and a running
// container service whose API server reports a supported version (started when it is not).
#include <algorithm>
#include <cmath>
#include <string>

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"

namespace nz {

namespace {

// The same two argument lists serve both the first check and the re-check after starting the
// service.
const std::vector<std::string> versionReportArguments{"system", "version", "--format", "json"};
const std::vector<std::string> serviceStatusArguments{"system", "status", "--format", "json"};

}  // namespace

std::string AppleContainerRuntimeProvider::serviceStartTimeoutArgument(double seconds) {
    // Validation keeps the timeout within these bounds; the clamp only keeps the conversion
    // defined for any value.
    if (std::isnan(seconds)) seconds = 0;
    // Truncates after clamping: 90.9 gives "90", while NaN and negatives give "0".
    seconds = std::clamp(seconds, 0.0, AppleContainerRuntimeValidation::maximumDurationSeconds);
    return std::to_string(static_cast<std::int64_t>(std::trunc(seconds)));
}

void AppleContainerRuntimeProvider::preflight() {
    // Local checks come before any command runs: host, then tool presence, then tool permission.
    if (!hostPlatform_.isSupported()) {
        throw AppleContainerRuntimeError::unsupportedHost(hostPlatform_.macOSMajor, hostPlatform_.architecture);
    }
    const std::string toolPath = configuration_.containerCLIURL.path();
    if (!fileManager_.fileExists(toolPath)) throw AppleContainerRuntimeError::containerCLIMissing(toolPath);
    if (!fileManager_.isExecutableFile(toolPath)) throw AppleContainerRuntimeError::containerCLINotExecutable(toolPath);

    const auto report = run(versionReportArguments);
    if (report.status != 0) {
        throw AppleContainerRuntimeError::commandFailed("system version", report.status, message(report));
    }
    // The version report is decoded once. Its "container" entry must be present, must parse and
    // must be a supported version, or preflight stops before the service is touched.
    const auto entries = decodeVersions(report.standardOutput);
    const auto tool = std::find_if(entries.begin(), entries.end(), [](const AppleContainerVersionEntry& entry) {
        return entry.appName == "container";
    });
    if (tool == entries.end()) throw AppleContainerRuntimeError::versionResponseInvalid();
    const auto toolVersion = AppleContainerSemanticVersion::parse(tool->version);
    if (!toolVersion) throw AppleContainerRuntimeError::versionResponseInvalid();
    AppleContainerRuntimeValidation::requireSupported(*toolVersion);

    const auto status = run(serviceStatusArguments);
    // A running service whose report already names an API server version is checked here and never
    // restarted. An unsupported version throws rather than triggering a start.
    if (status.status == 0) {
        if (const auto apiServer = apiServerVersion(entries)) {
            AppleContainerRuntimeValidation::requireSupported(*apiServer);
            return;
        }
    }

    // Reached when the status command failed or the first report had no API server entry; the
    // service is started and both status and version are read afresh.
    startContainerService();
    const auto restartedStatus = run(serviceStatusArguments);
    if (restartedStatus.status != 0) throw AppleContainerRuntimeError::serviceStopped(message(restartedStatus));
    const auto restartedReport = run(versionReportArguments);
    if (restartedReport.status != 0) {
        throw AppleContainerRuntimeError::commandFailed("system version", restartedReport.status,
                                                        message(restartedReport));
    }
    const auto apiServer = apiServerVersion(decodeVersions(restartedReport.standardOutput));
    // A service that is running but still reports no API server version fails with its own error,
    // unlike the first pass, which starts the service instead.
    if (!apiServer) throw AppleContainerRuntimeError::serviceVersionUnavailable();
    AppleContainerRuntimeValidation::requireSupported(*apiServer);
}

void AppleContainerRuntimeProvider::startContainerService() {
    // The service gets the startup timeout in whole seconds and may install a kernel; a non-zero
    // exit means the service could not be brought up.
    const auto result = run({"system", "start", "--enable-kernel-install", "--timeout",
                             serviceStartTimeoutArgument(configuration_.startupTimeout)});
    if (result.status != 0) throw AppleContainerRuntimeError::serviceStopped(message(result));
}

}  // namespace nz
