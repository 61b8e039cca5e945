/*
 * Runs the container runtime for one app session. start reuses the recorded container when its
 * ownership is confirmed and its health endpoint answers; otherwise it stops that container and
 * launches a new one. launch checks the host and directories, reserves two loopback ports, writes
 * one-time bootstrap files and builds a launch plan. It then clears leftover runtime containers,
 * checks the installed image against the pinned digest, runs the plan and waits for health. The
 * owned-container record is read and written under mutex_.
 */
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"

#include <exception>
#include <stdexcept>
#include <unistd.h>

#include "Platform/HostDescription.hpp"
#include "Runtime/Container/AppleContainerImageReference.hpp"
#include "Runtime/Container/AppleContainerLaunchPlan.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"
#include "Storage/AppDirectories.hpp"
#include "Runtime/RuntimeNames.hpp"
#include "Support/ScopeExit.hpp"

namespace nz {

// Construction is reached through make, which validates the configuration and collaborators first;
// each collaborator is moved in.
AppleContainerRuntimeProvider::AppleContainerRuntimeProvider(Passkey, Collaborators collaborators)
    : configuration_(std::move(collaborators.configuration)),
      runtimeSupportDirectory_(std::move(collaborators.runtimeSupportDirectory)),
      commandRunner_(std::move(collaborators.commandRunner)),
      healthChecker_(std::move(collaborators.healthChecker)),
      portAllocator_(std::move(collaborators.portAllocator)),
      authorizationFactory_(std::move(collaborators.authorizationFactory)),
      fileManager_(std::move(collaborators.fileManager)),
      hostPlatform_(std::move(collaborators.hostPlatform)),
      commandBaseEnvironment_(std::move(collaborators.commandBaseEnvironment)),
      containerNameFactory_(std::move(collaborators.containerNameFactory)),
      ownershipTokenFactory_(std::move(collaborators.ownershipTokenFactory)),
      bootstrapIdentifierFactory_(std::move(collaborators.bootstrapIdentifierFactory)),
      runtimeUserID_(collaborators.runtimeUserID),
      runtimeGroupID_(collaborators.runtimeGroupID) {}

// The configuration is validated before directories are resolved, so a bad configuration fails
// first; make validates it again.
std::shared_ptr<AppleContainerRuntimeProvider> AppleContainerRuntimeProvider::system(
    const AppleContainerRuntimeConfiguration& configuration, const StandardDirectories& standardDirectories) {
    AppleContainerRuntimeValidation::validate(configuration);
    URL runtimeSupportDirectory;
    // Any exception from the directory lookup is replaced by invalidConfiguration, so callers see
    // a single error type.
    try {
        runtimeSupportDirectory = AppDirectories::system(standardDirectories).runtimeSupportDirectory();
    } catch (const std::exception&) {
        throw AppleContainerRuntimeError::invalidConfiguration("application support directory is unavailable");
    }
    // The runtime gets this process's own uid and gid; LaunchPlan::make rejects zero, so a process
    // running as root fails at launch.
    return make(Collaborators{
        .configuration = configuration,
        .commandRunner = AppleContainerCommandRunner::foundation(),
        .healthChecker = RuntimeEndpointHealthChecker::urlSession(),
        .portAllocator = LoopbackPortAllocator::bsdSocket(),
        .authorizationFactory = RuntimeAuthorizationFactory::secure(),
        .fileManager = FileManager::system(),
        .runtimeSupportDirectory = runtimeSupportDirectory,
        .hostPlatform = HostDescription::linuxDefault(),
        .commandBaseEnvironment = AppleContainerRuntimeValidation::sanitizedProcessEnvironment(),
        .containerNameFactory = RuntimeNames::makeContainerName,
        .ownershipTokenFactory = RuntimeNames::makeOwnershipToken,
        .bootstrapIdentifierFactory = RuntimeNames::makeBootstrapIdentifier,
        .runtimeUserID = ::getuid(),
        .runtimeGroupID = ::getgid(),
    });
}

std::shared_ptr<AppleContainerRuntimeProvider> AppleContainerRuntimeProvider::make(Collaborators collaborators) {
    AppleContainerRuntimeValidation::validate(collaborators.configuration);
    const auto& c = collaborators;
    // Each std::function is checked for emptiness here, because calling an empty one later would
    // throw std::bad_function_call in the middle of a start.
    if (!c.commandRunner.run || !c.healthChecker.check || !c.portAllocator.reserve || !c.authorizationFactory.make ||
        !c.fileManager.fileExists || !c.fileManager.isExecutableFile || !c.containerNameFactory ||
        !c.ownershipTokenFactory || !c.bootstrapIdentifierFactory) {
        throw std::invalid_argument("AppleContainerRuntimeProvider needs every collaborator");
    }
    return std::make_shared<AppleContainerRuntimeProvider>(Passkey{}, std::move(collaborators));
}

std::optional<OwnedAppleContainer> AppleContainerRuntimeProvider::ownedContainer() const {
    // Returns a copy taken under the lock, so callers work on a snapshot that later writes do not
    // change.
    std::lock_guard lock(mutex_);
    return ownedContainer_;
}

// Auxiliary commands get only the base environment; the runtime variables go only into the launch
// plan's command.
AppleContainerCommand AppleContainerRuntimeProvider::command(std::vector<std::string> arguments) const {
    return AppleContainerCommand{configuration_.containerCLIURL, std::move(arguments), commandBaseEnvironment_};
}

AppleContainerCommandResult AppleContainerRuntimeProvider::run(std::vector<std::string> arguments,
                                                               std::stop_token stopToken) const {
    return commandRunner_.run(command(std::move(arguments)), stopToken);
}

URL AppleContainerRuntimeProvider::healthURL(const URL& endpoint) { return endpoint.appendingPathComponent("health"); }

RuntimeStartResult AppleContainerRuntimeProvider::start(std::stop_token stopToken) {
    if (const auto owned = ownedContainer()) {
        // A container whose ownership cannot be shown is never touched, and stays recorded.
        confirmOwnership(*owned);
        // A healthy recorded container is returned with a fresh timestamp; an unhealthy one is
        // stopped before a new launch begins.
        if (healthChecker_.check(healthURL(owned->endpoint), owned->authorization, stopToken)) {
            return RuntimeStartResult{owned->endpoint, owned->authorization, owned->previewGatewayPort,
                                      std::chrono::system_clock::now()};
        }
        stopOwnedContainer(*owned);
    }
    return launch(stopToken);
}

RuntimeStartResult AppleContainerRuntimeProvider::launch(std::stop_token stopToken) {
    preflight();
    prepareDirectories();

    // Both ports are held until the plan is built, so nothing else takes them meanwhile; every
    // failure from here on releases them (destruction releases them too).
    const auto runtimeReservation = portAllocator_.reserve();
    std::shared_ptr<LoopbackPortReservation> previewReservation;
    ScopeExit releaseReservations([&] {
        runtimeReservation->release();
        if (previewReservation) previewReservation->release();
    });
    // A port of 0 would also fail LaunchPlan::make; checking here gives a message that names the
    // allocator.
    if (runtimeReservation->port() == 0) {
        throw AppleContainerRuntimeError::invalidConfiguration("port allocator returned port 0");
    }
    previewReservation = portAllocator_.reserve();
    // The second port must differ from the first, matching make's rule that the two ports are
    // distinct.
    if (previewReservation->port() == 0 || previewReservation->port() == runtimeReservation->port()) {
        throw AppleContainerRuntimeError::invalidConfiguration("preview port allocator returned an invalid port");
    }

    // A start that died before removing its one-time files left the token and the credentials
    // behind; they go before new ones are written.
    OneTimeBootstrapFiles::removeLeftovers(configuration_.stateDirectory.standardized(),
                                           OneTimeBootstrapFiles::namePatterns(), runtimeUserID_);
    // A new authorization is made for each launch; it goes into the bootstrap material and into
    // the owned record used by later health checks.
    const RuntimeAuthorization authorization = authorizationFactory_.make();
    AppleContainerBootstrapMaterial material = prepareBootstrapMaterial(authorization);
    // From here on the one-time files exist; every way out removes them.
    const ScopeExit removeBootstrapMaterial([&] { removeBootstrapFiles(material); });

    // The container name and ownership token are generated fresh for each launch. Only the last
    // path component of each bootstrap file is passed, because make checks it as a bare file name.
    const auto plan = AppleContainerLaunchPlan::make({
        .configuration = configuration_,
        .hostPort = runtimeReservation->port(),
        .previewHostPort = previewReservation->port(),
        .containerName = containerNameFactory_(),
        .ownershipToken = ownershipTokenFactory_(),
        .runtimeTokenFileName = material.tokenFileURL.lastPathComponent(),
        .credentialFileName = material.credentialFileURL.lastPathComponent(),
        .runtimeUserID = runtimeUserID_,
        .runtimeGroupID = runtimeGroupID_,
        .commandBaseEnvironment = commandBaseEnvironment_,
    });
    // The runtime binds these ports itself when it is run.
    releaseReservations.runNow();

    // Cleanup and the image check run after the ports are released and before `container run`; if
    // either throws, no container is recorded.
    removeAbandonedRuntimeContainers();
    assertInstalledImageMatchesPin();
    // An empty stop token is passed, so the run command itself cannot be cancelled; only the
    // health wait receives the caller's token.
    const AppleContainerCommandResult result = commandRunner_.run(plan.command, {});
    if (result.status != 0) throw AppleContainerRuntimeError::containerLaunchFailed(message(result));

    const OwnedAppleContainer record{plan.ownershipToken, plan.containerName, plan.endpoint, plan.previewGatewayPort,
                                     authorization};
    {
        std::lock_guard lock(mutex_);
        // The container is recorded before the health wait, so a failed wait can stop it and a
        // later start can find it.
        ownedContainer_ = record;
    }
    try {
        waitUntilHealthy(record, stopToken);
    } catch (...) {
        // The wait's error is captured so that a failure in stopOwnedContainer cannot replace it.
        const auto waitError = std::current_exception();
        try {
            stopOwnedContainer(record);
        } catch (...) {
            // The wait's error is the one that explains the failed start.
        }
        std::rethrow_exception(waitError);
    }
    return RuntimeStartResult{plan.endpoint, authorization, plan.previewGatewayPort, std::chrono::system_clock::now()};
}

void AppleContainerRuntimeProvider::removeAbandonedRuntimeContainers() {
    AppleContainerCommandResult listed;
    try {
        // A listing failure, whether thrown or reported by status, turns the cleanup into a no-op
        // instead of blocking the launch.
        listed = run({"list", "--all", "--format", "json"});
    } catch (const std::exception&) {
        return;
    }
    if (listed.status != 0) return;
    // Containers left behind by any earlier run are removed, whoever launched them.
    for (const auto& name : runtimeContainerNames(listed.standardOutput)) {
        try {
            // Stop and delete are attempted separately for each name; std::exception failures are
            // ignored, so one container that resists does not stop the rest.
            run({"stop", "--time", shutdownTimeoutArgument(configuration_.shutdownTimeout), name});
        } catch (const std::exception&) {
        }
        try {
            run({"delete", "--force", name});
        } catch (const std::exception&) {
        }
    }
}

void AppleContainerRuntimeProvider::assertInstalledImageMatchesPin() {
    // Both parts come from the same reference; if either is missing, the image is not pinned and
    // the launch stops here.
    const auto tag = AppleContainerImageReference::pinnedImageTag(configuration_.image);
    const auto digest = AppleContainerImageReference::pinnedImageDigest(configuration_.image);
    if (!tag || !digest) {
        throw AppleContainerRuntimeError::invalidConfiguration("runtime image must be pinned by a sha256 digest");
    }
    // The image is inspected by tag, so this sees whatever image that tag names locally now;
    // comparing its digest with the pin catches a tag that now points at a different image.
    const auto inspected = run({"image", "inspect", *tag});
    if (inspected.status != 0) throw AppleContainerRuntimeError::containerLaunchFailed(message(inspected));
    if (installedImageDigest(inspected.standardOutput) != digest) {
        throw AppleContainerRuntimeError::containerLaunchFailed("Installed image " + *tag +
                                                                " no longer matches the verified digest.");
    }
}

}  // namespace nz
