/*
 * Starts, health-checks, stops and probes one runtime container that runs in a virtual machine of
 * its own, and serves snapshots of its boot log. launch() takes the expansion directory's lock,
 * writes the one-time token and credential files, builds an EmbeddedContainerLaunchPlan, allocates
 * a network interface, boots the machine and records the container before it waits for health. The
 * record, owned_, is swapped under mutex_, while machine calls, health checks and sleeps run
 * outside it. discard() is the single teardown path for a recorded container, and each start, stop
 * or failed wait that drops the record also stops that machine.
 */
#include "Runtime/Embedded/EmbeddedContainerRuntimeProvider.hpp"

#include <cstdlib>
#include <limits>

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/OneTimeBootstrapFiles.hpp"
#include "Runtime/RuntimeCredentialFile.hpp"
#include "Runtime/RuntimeNames.hpp"
#include "Runtime/VirtualMachine/BootLog.hpp"
#include "Runtime/VirtualMachine/ContainerMachineMapping.hpp"
#include "Runtime/VirtualMachine/QemuUserNetwork.hpp"
#include "Runtime/VirtualMachine/QemuVirtualMachineService.hpp"
#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/Numbers.hpp"
#include "Support/ScopeExit.hpp"
#include "Support/Sleep.hpp"
#include "Support/Text.hpp"

namespace nz {

// Everything the teardown needs lives in this record: the machine, the interface's network, the
// socket directory and the expansion lock.
struct EmbeddedContainerRuntimeProvider::OwnedEmbeddedContainer {
    std::string containerIdentifier;
    std::shared_ptr<VirtualMachineService> machine;
    EmbeddedContainerLaunchPlan plan;
    URL endpoint;
    RuntimeAuthorization authorization;
    std::filesystem::path bootLog;
    std::shared_ptr<VirtualMachineNetwork> network;
    std::shared_ptr<MachineSocketDirectory> socketDirectory;
    // Held until the machine has been stopped.
    std::shared_ptr<DirectoryLock> expansionLock;
    // The machine service takes one operation at a time.
    std::shared_ptr<std::mutex> machineMutex = std::make_shared<std::mutex>();
};

namespace {

using namespace std::chrono_literals;

// The health probe goes to "<endpoint>/health".
URL healthURL(const URL& endpoint) { return endpoint.appendingPathComponent("health"); }

// Converts a value in seconds, such as 0.25, to the steady clock's duration for sleeping.
std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// Boot logs of earlier starts: each start writes a log of its own.
void removeEarlierBootLogs(const std::filesystem::path& expansionDirectory) {
    // Listing stops at the first error, and a file that cannot be removed is skipped, so a failure
    // here never stops a launch.
    std::error_code error;
    for (std::filesystem::directory_iterator entries(expansionDirectory, error), end; !error && entries != end;
         entries.increment(error)) {
        const auto name = entries->path().filename().string();
        if (name.starts_with("boot-") && name.ends_with(".log")) {
            std::error_code ignored;
            std::filesystem::remove(entries->path(), ignored);
        }
    }
}

}  // namespace

EmbeddedContainerRuntimeProvider::EmbeddedContainerRuntimeProvider(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {}

std::shared_ptr<EmbeddedContainerRuntimeProvider> EmbeddedContainerRuntimeProvider::system(
    EmbeddedRuntimeConfiguration configuration, std::uint32_t runtimeUserID, std::uint32_t runtimeGroupID) {
    auto store = EmbeddedRuntimeStore::system(configuration.materialsDirectory, configuration.expansionDirectory);
    return std::make_shared<EmbeddedContainerRuntimeProvider>(Collaborators{
        .configuration = std::move(configuration),
        .store = std::move(store),
        .makeNetwork = [] { return QemuUserNetwork::system(); },
        .makeMachineService =
            [] { return std::shared_ptr<VirtualMachineService>(QemuVirtualMachineService::system()); },
        .makeSocketDirectory = [] { return MachineSocketDirectory::make(); },
        .healthChecker = RuntimeEndpointHealthChecker::urlSession(),
        .authorizationFactory = RuntimeAuthorizationFactory::secure(),
        .now = [] { return std::chrono::system_clock::now(); },
        .containerIdentifierFactory = RuntimeNames::makeContainerName,
        .bootstrapIdentifierFactory = RuntimeNames::makeBootstrapIdentifier,
        .runtimeUserID = runtimeUserID,
        .runtimeGroupID = runtimeGroupID,
    });
}

std::shared_ptr<EmbeddedContainerRuntimeProvider::OwnedEmbeddedContainer> EmbeddedContainerRuntimeProvider::owned()
    const {
    std::lock_guard lock(mutex_);
    return owned_;
}

// The factory runs outside the lock. If two callers race, the first network stored wins and the
// other's is dropped.
std::shared_ptr<VirtualMachineNetwork> EmbeddedContainerRuntimeProvider::network() {
    {
        std::lock_guard lock(mutex_);
        if (network_) return network_;
    }
    auto created = collaborators_.makeNetwork();
    std::lock_guard lock(mutex_);
    if (!network_) network_ = std::move(created);
    return network_;
}

bool EmbeddedContainerRuntimeProvider::isHealthy(const OwnedEmbeddedContainer& owned, std::stop_token stopToken) const {
    // Once the machine has ended its forwarded port is free for any local program to bind: the
    // token goes only to a running machine, and an answer is trusted only if it still runs.
    if (!owned.machine->isRunning()) return false;
    return collaborators_.healthChecker.check(healthURL(owned.endpoint), owned.authorization, stopToken) &&
           owned.machine->isRunning();
}

// A recorded container that does not answer reads as degraded, not stopped; no container at all
// reads as stopped.
RuntimeHealth EmbeddedContainerRuntimeProvider::health(std::stop_token stopToken) {
    const auto current = owned();
    if (!current)
        return RuntimeHealth{RuntimePhase::stopped, std::nullopt, std::nullopt, std::nullopt, collaborators_.now()};
    const bool healthy = isHealthy(*current, stopToken);
    return RuntimeHealth{healthy ? RuntimePhase::ready : RuntimePhase::degraded, current->endpoint,
                         current->authorization, previewGatewayPort, collaborators_.now()};
}

// The teardown order is stop, release the interface, remove the socket directory, unlock. Each
// step runs even when the stop throws, and that error is rethrown only at the end.
void EmbeddedContainerRuntimeProvider::discard(const OwnedEmbeddedContainer& owned) const {
    std::exception_ptr stopError;
    try {
        std::lock_guard machineLock(*owned.machineMutex);
        owned.machine->stop();
    } catch (...) {
        stopError = std::current_exception();
    }
    try {
        owned.network->release(owned.containerIdentifier);
    } catch (...) {
        // A release that fails leaves nothing the next launch depends on.
    }
    if (owned.socketDirectory) owned.socketDirectory->remove();
    owned.expansionLock->unlock();
    if (stopError) std::rethrow_exception(stopError);
}

// A healthy recorded container is reused with its old endpoint and token.
RuntimeStartResult EmbeddedContainerRuntimeProvider::start(std::stop_token stopToken) {
    if (const auto current = owned()) {
        if (isHealthy(*current, stopToken)) {
            return RuntimeStartResult{current->endpoint, current->authorization, previewGatewayPort,
                                      collaborators_.now()};
        }
        {
            std::lock_guard lock(mutex_);
            // The record is cleared only if it is still the one checked, so a record swapped in
            // meanwhile is left alone.
            if (owned_ == current) owned_.reset();
        }
        discard(*current);
    }
    return launch(stopToken);
}

RuntimeStartResult EmbeddedContainerRuntimeProvider::launch(std::stop_token stopToken) {
    const auto& configuration = collaborators_.configuration;
    const auto uid = collaborators_.runtimeUserID;
    // Each launch gets a fresh token, so a token from an earlier container never reaches a new
    // one.
    const RuntimeAuthorization authorization = collaborators_.authorizationFactory.make();

    const std::string containerIdentifier = collaborators_.containerIdentifierFactory();
    const std::string bootstrapIdentifier = collaborators_.bootstrapIdentifierFactory();
    const URL stateDirectory = configuration.stateDirectory.standardized();
    const auto files = OneTimeBootstrapFiles::named(stateDirectory, bootstrapIdentifier);
    const auto credentials = RuntimeCredentialFile::contents(configuration.environment);
    // Failing to encode the credentials refuses the start before the lock is taken and before any
    // file is written.
    if (!credentials)
        throw AppleContainerRuntimeError::invalidConfiguration("runtime credentials could not be encoded");

    // Taken before anything is touched: the machine of another app on this directory would
    // otherwise be ended as a crashed run's leftover, and its files expanded anew under it.
    auto expansion = collaborators_.store->lockExpansionDirectory();
    if (!expansion) {
        throw VirtualMachineError("the expansion directory " + configuration.expansionDirectory.path() +
                                  " is in use by another Nuvra Ziro that runs a machine from it; end that one first");
    }

    // A run that died before removing its one-time files left the token and the credentials
    // behind; they go before anything else can fail. Only under the lock: another app's start
    // holds live ones, so a start refused before the lock leaves them to the next.
    OneTimeBootstrapFiles::removeLeftovers(stateDirectory, OneTimeBootstrapFiles::namePatterns(), uid);
    // The runtime is expanded only under the lock, and a stop request can end the expansion.
    const ExpandedEmbeddedRuntime runtime = collaborators_.store->expandedRuntime(*expansion, stopToken);
    OneTimeBootstrapFiles::create(files.tokenFileURL, authorization.token() + "\n", uid);
    // The list holds only the files created so far: if the credential file's creation throws, only
    // the token file is removed.
    std::vector<URL> createdFiles{files.tokenFileURL};
    // Every way out removes the one-time files, the success included.
    const ScopeExit removeOneTimeFiles([&] { OneTimeBootstrapFiles::remove(createdFiles, uid); });
    OneTimeBootstrapFiles::create(files.credentialFileURL, *credentials, uid);
    createdFiles.push_back(files.credentialFileURL);

    // A plan that breaks a rule throws here, and the scope guard above still removes both files.
    const auto plan = EmbeddedContainerLaunchPlan::make({
        .configuration = configuration,
        .runtime = runtime,
        .containerIdentifier = containerIdentifier,
        .runtimeTokenFileName = files.tokenFileURL.lastPathComponent(),
        .credentialFileName = files.credentialFileURL.lastPathComponent(),
        .runtimeUserID = uid,
        .runtimeGroupID = collaborators_.runtimeGroupID,
    });
    const auto network = this->network();
    auto interface = network->allocate(containerIdentifier);
    if (!interface) {
        throw AppleContainerRuntimeError::invalidConfiguration("the vmnet network allocated no interface");
    }

    // Until the container is recorded, a failure stops whatever was booted and frees the interface.
    std::shared_ptr<VirtualMachineService> machine;
    std::shared_ptr<MachineSocketDirectory> socketDirectory;
    // The guard undoes, in reverse, what was done before the container is recorded: it stops any
    // booted machine, releases the interface and removes the socket directory.
    ScopeExit discardLaunch([&] {
        if (machine) {
            try {
                machine->stop();
            } catch (...) {
                // The launch's own error explains the failed start.
            }
        }
        try {
            network->release(containerIdentifier);
        } catch (...) {
        }
        if (socketDirectory) socketDirectory->remove();
    });

    const auto& store = *collaborators_.store;
    const std::filesystem::path expansionDirectory = configuration.expansionDirectory.path();
    // The earlier logs go first, so the expansion directory keeps only this start's log, named
    // after the new container.
    removeEarlierBootLogs(expansionDirectory);
    const std::filesystem::path bootLog = expansionDirectory / ("boot-" + containerIdentifier + ".log");
    // The launch passes no output writer, so process output keeps the configuration's defaults.
    const auto containerConfiguration = plan.containerConfiguration(interface->interface, bootLog, nullptr);
    socketDirectory = collaborators_.makeSocketDirectory();
    const auto mapping = ContainerMachineMapping::make(
        containerConfiguration,
        {store.kernelURL().path(), store.initfsURL().path(), store.rootfsURL().path(), interface->hostForwardPort,
         socketDirectory->path() / "agent.sock", expansionDirectory / "machine.pid"});

    machine = collaborators_.makeMachineService();
    // qemu binds the forwarded port itself.
    if (interface->reservation) interface->reservation->release();
    machine->boot(mapping.machine);
    machine->startContainer(mapping.container);

    // The directory lock moves into the record, so it is freed by discard() and not when this
    // function returns.
    auto record = std::make_shared<OwnedEmbeddedContainer>(OwnedEmbeddedContainer{
        containerIdentifier, machine, plan,
        *URL::parse("http://127.0.0.1:" + std::to_string(interface->hostForwardPort)), authorization, bootLog, network,
        socketDirectory, std::make_shared<DirectoryLock>(std::move(expansion->lock()))});
    {
        std::lock_guard lock(mutex_);
        owned_ = record;
    }
    // From here on, discard() handles the teardown: dismissing the guard prevents a second stop of
    // the same machine.
    discardLaunch.dismiss();

    // The record is visible before the wait, so health() during the wait reports this container.
    try {
        waitUntilHealthy(*record, stopToken);
    } catch (...) {
        const auto waitError = std::current_exception();
        {
            std::lock_guard lock(mutex_);
            if (owned_ == record) owned_.reset();
        }
        try {
            discard(*record);
        } catch (...) {
            // The wait's error is the one that explains the failed start.
        }
        std::rethrow_exception(waitError);
    }
    return RuntimeStartResult{record->endpoint, authorization, previewGatewayPort, collaborators_.now()};
}

void EmbeddedContainerRuntimeProvider::waitUntilHealthy(const OwnedEmbeddedContainer& owned,
                                                        std::stop_token stopToken) const {
    const auto& configuration = collaborators_.configuration;
    const URL address = healthURL(owned.endpoint);
    // startupTimeout is in seconds and may be fractional: 1.5 gives a deadline 1.5 s after the
    // first clock reading.
    const auto deadline = collaborators_.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                     std::chrono::duration<double>(configuration.startupTimeout));
    // Each round checks cancellation, then whether the machine is still running, then health, so a
    // machine that died is reported with its last console line instead of timing out.
    while (collaborators_.now() < deadline) {
        checkCancellation(stopToken);
        if (!owned.machine->isRunning()) {
            std::string message = "the virtual machine ended before the runtime answered";
            if (const auto line = lastBootLogLine(owned.bootLog)) message += "; console: " + *line;
            throw VirtualMachineError(message);
        }
        if (isHealthy(owned, stopToken)) return;
        sleepOrThrow(seconds(configuration.healthPollInterval), stopToken);
    }
    throw AppleContainerRuntimeError::healthCheckTimedOut(address.absoluteString(), configuration.startupTimeout,
                                                          lastBootLogLine(owned.bootLog));
}

// The record is taken out under the lock, and the slow teardown runs outside it.
RuntimeStopResult EmbeddedContainerRuntimeProvider::stop(std::stop_token) {
    std::shared_ptr<OwnedEmbeddedContainer> current;
    {
        std::lock_guard lock(mutex_);
        current = std::move(owned_);
        owned_.reset();
    }
    if (current) discard(*current);
    return RuntimeStopResult{collaborators_.now()};
}

// The stream is finished before it returns, so a consumer sees only the lines present at this
// call.
std::shared_ptr<EventStream<RuntimeLogEvent>> EmbeddedContainerRuntimeProvider::logs(
    std::optional<RuntimeLogCursor> since) {
    auto stream = EventStream<RuntimeLogEvent>::make();
    // The snapshot is one read of a local file: it is handed over before the stream returns.
    if (const auto current = owned()) {
        for (auto& event : bootLogEvents(current->bootLog, current->containerIdentifier, since, collaborators_.now())) {
            stream->push(std::move(event));
        }
    }
    stream->finish();
    return stream;
}

// The probe runs under the machine's own lock, so it never overlaps a stop of that machine.
EmbeddedContainerRuntimeProvider::ProbeResult EmbeddedContainerRuntimeProvider::probeExec(
    const std::vector<std::string>& arguments) {
    const auto current = owned();
    if (!current) throw AppleContainerRuntimeError::invalidConfiguration("no owned container to probe");
    VirtualMachineProcessResult result;
    {
        std::lock_guard machineLock(*current->machineMutex);
        result = current->machine->exec(arguments, probeTimeout);
    }
    // The exit code is passed through unchanged; output that fails the UTF-8 check becomes an
    // empty string.
    return ProbeResult{result.exitCode, isValidUTF8(result.output) ? result.output : std::string()};
}

std::optional<std::string> EmbeddedContainerRuntimeProvider::lastBootLogLine(const std::filesystem::path& bootLog) {
    std::optional<std::string> last;
    // The visitor keeps only the latest line it was given. A failed read yields nothing.
    if (!BootLog::visitLines(bootLog, [&](std::size_t, std::string&& line) { last = std::move(line); })) {
        return std::nullopt;
    }
    if (!last) return std::nullopt;
    // A kept line is cut to bootLogLineLimit (400) characters.
    return prefixCharacters(*last, bootLogLineLimit);
}

std::vector<RuntimeLogEvent> EmbeddedContainerRuntimeProvider::bootLogEvents(
    const std::filesystem::path& bootLog, const std::string& containerIdentifier,
    const std::optional<RuntimeLogCursor>& since, std::chrono::system_clock::time_point timestamp) {
    std::vector<RuntimeLogEvent> events;
    const std::string prefix = "embedded:" + containerIdentifier + ":";
    std::int64_t first = 0;
    if (since && since->value.starts_with(prefix)) {
        if (const auto position = parseInt64(std::string_view(since->value).substr(prefix.size()))) {
            // The largest position has no successor: it lies after every line.
            if (*position == std::numeric_limits<std::int64_t>::max()) return events;
            // A negative position clamps to 0: −5 gives max(−4, 0) = 0.
            first = std::max<std::int64_t>(*position + 1, 0);
        }
    }
    const bool read = BootLog::visitLines(bootLog, [&](std::size_t index, std::string&& line) {
        if (index < static_cast<std::uint64_t>(first)) return;
        events.push_back(RuntimeLogEvent{RuntimeLogCursor{prefix + std::to_string(index)}, timestamp,
                                         RuntimeLogLevel::info, std::move(line)});
    });
    // A read that fails partway returns no events, not just the lines gathered before the failure.
    if (!read) events.clear();
    return events;
}

}  // namespace nz
