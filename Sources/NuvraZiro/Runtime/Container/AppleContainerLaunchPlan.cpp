/*
 * Turns one start's Input into a launch plan without running anything. It first checks the
 * configuration through AppleContainerRuntimeValidation, then this start's ports, names, bootstrap
 * file names and ids, and throws an invalidConfiguration error at the first check that fails.
 * Directory paths are standardised once and reused as mount sources, mount targets and the working
 * directory. The runtime's variables from RuntimeEnvironmentContract are laid over the command's
 * base environment, while the argument vector carries only their names. The plan also records the
 * loopback endpoint, preview port, container name and ownership token for the provider.
 */
#include "Runtime/Container/AppleContainerLaunchPlan.hpp"

#include <vector>

#include "Runtime/Container/AppleContainerImageReference.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"
#include "Runtime/RuntimeEnvironmentContract.hpp"
#include "Runtime/RuntimeNames.hpp"

namespace nz {

namespace {

// Wraps a message in the invalidConfiguration case so the checks below all report through one
// error kind.
AppleContainerRuntimeError invalid(std::string message) {
    return AppleContainerRuntimeError::invalidConfiguration(std::move(message));
}

}  // namespace

AppleContainerLaunchPlan AppleContainerLaunchPlan::make(const Input& input) {
    const auto& [configuration, hostPort, previewHostPort, containerName, ownershipToken, runtimeTokenFileName,
                 credentialFileName, runtimeUserID, runtimeGroupID, commandBaseEnvironment] = input;
    using Validation = AppleContainerRuntimeValidation;
    Validation::validate(configuration);
    // Zero is rejected because this number becomes a fixed host port, both in the --publish
    // mapping and in the endpoint URL.
    if (hostPort == 0) throw invalid("host port must be positive");
    // Equal ports would publish two container ports on one host port; for example, hostPort 8080
    // with previewHostPort 8080 is rejected here.
    if (previewHostPort == 0 || previewHostPort == hostPort) {
        throw invalid("preview host port must be positive and distinct");
    }
    if (!RuntimeNames::isSafeContainerIdentifier(containerName)) throw invalid("container name is unsafe");
    if (!RuntimeNames::isSafeOwnershipToken(ownershipToken)) throw invalid("ownership token is unsafe");
    if (!RuntimeNames::isSafeBootstrapFileName(runtimeTokenFileName) ||
        !RuntimeNames::isSafeBootstrapFileName(credentialFileName)) {
        throw invalid("bootstrap file name is unsafe");
    }
    // Zero is the root uid or gid, and these values go straight to --uid and --gid, so the
    // container would otherwise run as root.
    if (runtimeUserID == 0 || runtimeGroupID == 0) throw invalid("runtime user and group must be non-root");

    // The standardised paths feed the mount arguments and the workspace variable, so the workspace
    // target inside the container is exactly the host path.
    const std::string workspace = configuration.workspaceDirectory.standardized().path();
    const std::string state = configuration.stateDirectory.standardized().path();
    const std::string codexHome = configuration.codexHomeDirectory.standardized().path();
    const std::string work = configuration.workDirectory.standardized().path();
    const std::string host = std::to_string(hostPort);
    const std::string previewHost = std::to_string(previewHostPort);
    const std::string containerPort = std::to_string(AppleContainerRuntimeConfiguration::containerPort);
    const std::string previewContainerPort = std::to_string(AppleContainerRuntimeConfiguration::previewContainerPort);
    const std::string stateMount = stateMountPath;

    // previewPublic gets the host port rather than a container port, so the runtime is told the
    // port that is published on 127.0.0.1.
    const auto runtimeEnvironment = RuntimeEnvironmentContract::variables({
        .ports = {.runtime = AppleContainerRuntimeConfiguration::containerPort,
                  .previewGateway = AppleContainerRuntimeConfiguration::previewContainerPort,
                  .previewPublic = previewHostPort},
        .workspace = workspace,
        .runtimeTokenFileName = runtimeTokenFileName,
        .credentialFileName = credentialFileName,
        .deliveryMode = configuration.deliveryMode,
        .updatesLocalMain = configuration.updatesLocalMain,
    });

    // The base environment is copied so that runtime variables overwrite base entries of the same
    // name; for a name in both maps, the runtime's value wins.
    std::map<std::string, std::string> environment = commandBaseEnvironment;
    for (const auto& [name, value] : runtimeEnvironment) environment[name] = value;

    std::vector<std::string> arguments{
        // clang-format off
        "run", "--detach", "--init",
        "--name", containerName,
        "--label", std::string(ownershipLabelKey) + "=" + ownershipToken,
        "--uid", std::to_string(runtimeUserID),
        "--gid", std::to_string(runtimeGroupID),
        "--publish", "127.0.0.1:" + host + ":" + containerPort,
        "--publish", "127.0.0.1:" + previewHost + ":" + previewContainerPort,
        "--mount", "type=bind,source=" + workspace + ",target=" + workspace,
        "--mount", "type=bind,source=" + state + ",target=" + stateMount,
        "--mount", "type=bind,source=" + codexHome + ",target=" + codexHomeMountPath,
        "--mount", "type=bind,source=" + work + ",target=" + workMountPath,
        "--workdir", workspace,
        "--read-only",
        "--cpus", std::to_string(configuration.cpuCount),
        "--memory", std::to_string(configuration.memoryLimitGigabytes) + "G",
        "--ulimit", "nofile=" + std::to_string(configuration.openFileSoftLimit) + ":" +
                        std::to_string(configuration.openFileHardLimit),
        "--tmpfs", "/tmp",
        "--tmpfs", runtimeHomePath,
        "--cap-drop", "ALL",
        // clang-format on
    };
    // The map iterates in ascending byte order of the names. Only names reach the command line:
    // the tool takes each value from its own environment.
    for (const auto& entry : runtimeEnvironment) {
        arguments.push_back("--env");
        arguments.push_back(entry.first);
    }
    // A pinned reference contributes only its tag part, for example name:tag@sha256:<64 hex
    // digits> gives name:tag; a reference that is not pinned is used whole.
    arguments.push_back(
        AppleContainerImageReference::pinnedImageTag(configuration.image).value_or(configuration.image));

    return AppleContainerLaunchPlan{
        AppleContainerCommand{configuration.containerCLIURL, std::move(arguments), std::move(environment)},
        *URL::parse("http://127.0.0.1:" + host),
        previewHostPort,
        containerName,
        ownershipToken,
    };
}

}  // namespace nz
