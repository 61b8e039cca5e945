/*
 * Validates one launch's inputs and turns them into a plain plan, then maps that plan onto the
 * virtual-machine layer's container configuration. make() checks names, ids, directories and
 * limits first and throws on the first rule broken, so a plan only exists once every check has
 * passed. It then fills the environment, user, resources and mounts. containerConfiguration()
 * needs nothing but the plan and the caller's interface, boot log and output writer.
 */
#include "Runtime/Embedded/EmbeddedContainerLaunchPlan.hpp"

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/RuntimeNames.hpp"

namespace nz {

namespace {

// Every refusal in make() goes through this helper, so callers see one error kind,
// invalidConfiguration, whichever rule failed.
AppleContainerRuntimeError invalid(std::string message) {
    return AppleContainerRuntimeError::invalidConfiguration(std::move(message));
}

// A file URL with a relative path fails here, as does any non-file URL, even one whose path starts
// with a slash.
bool isAbsoluteFileURL(const URL& url) { return url.isFileURL() && url.path().starts_with("/"); }

}  // namespace

EmbeddedContainerLaunchPlan EmbeddedContainerLaunchPlan::make(const Input& input) {
    const auto& [configuration, runtime, containerIdentifier, runtimeTokenFileName, credentialFileName, runtimeUserID,
                 runtimeGroupID] = input;
    // The names are checked before any of them reach the environment or the mount table.
    if (!RuntimeNames::isSafeContainerIdentifier(containerIdentifier)) throw invalid("container name is unsafe");
    if (!RuntimeNames::isSafeBootstrapFileName(runtimeTokenFileName) ||
        !RuntimeNames::isSafeBootstrapFileName(credentialFileName)) {
        throw invalid("bootstrap file name is unsafe");
    }
    // A zero id for either user or group refuses the plan, so the container's process never runs
    // as root.
    if (runtimeUserID == 0 || runtimeGroupID == 0) throw invalid("runtime user and group must be non-root");
    // All four host directories are checked before any is standardized below.
    for (const auto* directory : {&configuration.workspaceDirectory, &configuration.stateDirectory,
                                  &configuration.codexHomeDirectory, &configuration.workDirectory}) {
        if (!isAbsoluteFileURL(*directory)) throw invalid("runtime directories must be absolute file URLs");
    }
    // A byte count that does not fit 64 bits, or a negative limit, has no meaning for the machine.
    if (configuration.memoryLimitGigabytes < 0 || configuration.memoryLimitGigabytes > maximumMemoryLimitGigabytes) {
        throw invalid("memory limit is out of range");
    }
    if (configuration.openFileSoftLimit < 0 || configuration.openFileHardLimit < 0) {
        throw invalid("open file limits must not be negative");
    }

    // The workspace is mounted at its own host path and becomes the working directory, so paths
    // inside it read the same on host and guest.
    const std::string workspace = configuration.workspaceDirectory.standardized().path();
    EmbeddedContainerLaunchPlan plan;
    plan.containerIdentifier = containerIdentifier;
    plan.environment = RuntimeEnvironmentContract::variables({
        .ports = containerPorts,
        .workspace = workspace,
        .runtimeTokenFileName = runtimeTokenFileName,
        .credentialFileName = credentialFileName,
        .deliveryMode = configuration.deliveryMode,
        .updatesLocalMain = configuration.updatesLocalMain,
    });
    // The image's own entries fill in only what the contract leaves open; the first of two
    // entries with one key wins.
    for (const auto& entry : runtime.imageEnvironment) {
        // An entry is split at its first '=': "A=b=c" gives key "A" and value "b=c".
        const auto equals = entry.find('=');
        // An entry with no '=' at all is dropped.
        if (equals == std::string::npos) continue;
        plan.environment.try_emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    plan.entrypoint = runtime.entrypoint;
    plan.workingDirectory = workspace;
    plan.user = {runtimeUserID, runtimeGroupID};
    plan.cpuCount = configuration.cpuCount;
    // Gigabytes become bytes by a shift of 30: 8 gives 8 << 30 = 8589934592. The range check above
    // keeps the largest value, 2^34 − 1, under 2^64 after the shift.
    plan.memoryBytes = static_cast<std::uint64_t>(configuration.memoryLimitGigabytes) << 30;
    plan.openFileLimits = {static_cast<std::uint64_t>(configuration.openFileSoftLimit),
                           static_cast<std::uint64_t>(configuration.openFileHardLimit)};
    plan.shares = {
        {workspace, workspace},
        {configuration.stateDirectory.standardized().path(), stateMountPath},
        {configuration.codexHomeDirectory.standardized().path(), codexHomeMountPath},
        {configuration.workDirectory.standardized().path(), workMountPath},
    };
    // /tmp and the runtime's home get in-memory file systems.
    plan.tmpfsDestinations = {"/tmp", runtimeHomePath};
    return plan;
}

ContainerConfiguration EmbeddedContainerLaunchPlan::containerConfiguration(
    const ContainerConfiguration::NetworkInterface& interface, const std::filesystem::path& bootLog,
    std::shared_ptr<ContainerConfiguration::Writer> processOutput) const {
    ContainerConfiguration configuration;
    configuration.cpus = cpuCount;
    configuration.memoryInBytes = memoryBytes;
    configuration.interfaces = {interface};
    configuration.bootLog = bootLog;
    configuration.useInit = true;
    // DNS is set only when the interface has a gateway, and then that gateway is the only server.
    if (interface.gateway) configuration.dns = ContainerConfiguration::DNS{{*interface.gateway}, std::nullopt, {}, {}};

    // The default system mounts come first, then the host shares in plan order, then the tmpfs
    // mounts.
    configuration.mounts = ContainerConfiguration::defaultSystemMounts();
    for (const auto& share : shares) configuration.mounts.push_back({"virtiofs", share.source, share.destination, {}});
    for (const auto& destination : tmpfsDestinations) {
        // The in-memory mounts are nosuid and nodev.
        configuration.mounts.push_back({"tmpfs", "tmpfs", destination, {"nosuid", "nodev"}});
    }

    auto& process = configuration.process;
    process.arguments = entrypoint;
    process.workingDirectory = workingDirectory;
    // The process runs under the plan's validated non-root uid and gid.
    process.user = ContainerConfiguration::User{user.uid, user.gid, std::nullopt, {}, ""};
    // The map iterates in ascending byte order of the keys.
    for (const auto& [key, value] : environment) process.environment.push_back(key + "=" + value);
    process.resourceLimits = {{"RLIMIT_NOFILE", openFileLimits.hard, openFileLimits.soft}};
    process.capabilities = ContainerConfiguration::Capabilities{};
    // Without a writer, standard output and error keep the configuration's defaults.
    if (processOutput) {
        process.standardOutput = processOutput;
        process.standardError = processOutput;
    }
    return configuration;
}

}  // namespace nz
