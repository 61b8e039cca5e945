/*
 * Runs the runtime helper as a child process, tracked as a single owned record guarded by mutex_.
 * start() reuses a running, healthy helper or stops it. Otherwise it launches a new one under the
 * lock, passing a fresh authorization token on standard input and, with an allocator, a reserved
 * loopback port. It then polls the health endpoint until it answers or the startup timeout passes.
 * health() and stop() work on a copy of the record outside the lock, and confirmOwnership()
 * catches a record replaced meanwhile. Helper output becomes numbered log events, kept within a
 * byte budget and pushed to weakly held streams.
 */
#include "Runtime/Managed/ManagedProcessRuntimeProvider.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <unistd.h>

#include "Runtime/FailedRuntimeProvider.hpp"
#include "Runtime/LaunchConfiguration.hpp"
#include "Runtime/ManagedRuntimeError.hpp"
#include "Storage/AppDirectories.hpp"
#include "Support/DescribedError.hpp"
#include "Support/Numbers.hpp"
#include "Support/ScopeExit.hpp"
#include "Support/Sleep.hpp"
#include "Support/Text.hpp"
#include "Support/UUID.hpp"

namespace nz {

namespace {

using Clock = std::chrono::system_clock;

// Validated durations are positive but may be huge or infinite; a century is beyond any wait.
template <typename Duration>
Duration durationFromSeconds(double seconds) {
    // Example: a timeout of infinity, or of 1e20 seconds, is clamped to 3,153,600,000 seconds,
    // which fits the integer clock durations instead of overflowing them.
    constexpr double century = 100.0 * 365 * 24 * 60 * 60;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(seconds, century)));
}

struct PortReplacement {
    // noAuthority marks text without "://"; notAnAddress marks rebuilt text that fails to parse.
    // url is set only when the outcome is replaced.
    enum class Outcome { replaced, noAuthority, notAnAddress };
    Outcome outcome;
    std::optional<URL> url;
};

// The address with the port of its authority set (replaced when it had one). Only used for
// endpoints on 127.0.0.1, so the host holds no ":".
PortReplacement replacingPort(const URL& url, std::uint16_t port) {
    const std::string& text = url.absoluteString();
    const auto schemeEnd = text.find(':');
    if (schemeEnd == std::string::npos || text.compare(schemeEnd, 3, "://") != 0) {
        return {PortReplacement::Outcome::noAuthority, std::nullopt};
    }
    const auto authorityStart = schemeEnd + 3;
    // find_first_of returns npos when no path, query or fragment follows, and min turns that into
    // the end of the text.
    const auto authorityEnd = std::min(text.find_first_of("/?#", authorityStart), text.size());
    const std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    // rfind takes the last "@", so user information is skipped before searching for the port
    // separator.
    const auto at = authority.rfind('@');
    const auto hostStart = at == std::string::npos ? 0 : at + 1;
    const auto hostEnd = std::min(authority.find(':', hostStart), authority.size());
    auto replaced = URL::parse(text.substr(0, authorityStart) + authority.substr(0, hostEnd) + ":" +
                               std::to_string(port) + text.substr(authorityEnd));
    if (!replaced) return {PortReplacement::Outcome::notAnAddress, std::nullopt};
    return {PortReplacement::Outcome::replaced, std::move(replaced)};
}

// Cursors are sequence numbers in decimal; anything else reads as 0.
std::int64_t sequenceNumber(std::string_view text) { return parseInt64(text).value_or(0); }

}  // namespace

std::shared_ptr<RuntimeProvider> ManagedProcessRuntimeProvider::bundled(const std::optional<URL>& workspaceURL) {
    // Uses the running application's bundle and the system directories. This process's own pid
    // becomes the helper's parent.
    return bundled(workspaceURL, Bundle::main(), StandardDirectories::system(), ::getpid());
}

std::shared_ptr<RuntimeProvider> ManagedProcessRuntimeProvider::bundled(const std::optional<URL>& workspaceURL,
                                                                        const Bundle& bundle,
                                                                        const StandardDirectories& standardDirectories,
                                                                        pid_t parentProcessIdentifier) {
    // Failures while building the configuration or the provider are caught below and turned into a
    // FailedRuntimeProvider. The caller then sees the error at the first health() or start().
    try {
        const auto directories = AppDirectories::system(standardDirectories);
        // No port here; the bsdSocket allocator passed below supplies one for each launch.
        const auto endpoint = URL::parse("http://127.0.0.1").value();
        const auto helperURL = URL::fileURL((bundle.resourcesDirectory() / "Runtime" / helperFileName).string());
        const auto runtimeSupportDirectory = directories.runtimeSupportDirectory();
        if (parentProcessIdentifier < 1) {
            throw ManagedRuntimeError::invalidConfiguration("parent process identifier must be positive");
        }
        std::map<std::string, std::string> environment{
            {"HOST", "127.0.0.1"},
            {"CALVENOR_PARENT_PID", std::to_string(parentProcessIdentifier)},
            {"CALVENOR_RUNTIME_SUPPORT_DIR", runtimeSupportDirectory.path()},
        };
        if (workspaceURL) {
            if (!workspaceURL->isFileURL())
                throw ManagedRuntimeError::invalidConfiguration("workspace must be a file URL");
            environment["NUVRA_ZIRO_WORKSPACE"] = workspaceURL->standardized().path();
        }
        ManagedRuntimeConfiguration configuration{
            .helperURL = helperURL,
            .arguments = {},
            .workingDirectory = runtimeSupportDirectory,
            .environment = std::move(environment),
            .endpoint = endpoint,
            .healthPath = "/health",
            .startupTimeout = 30,
            .shutdownTimeout = 5,
            .healthPollInterval = 0.2,
            .maximumLogBytes = 524288,
        };
        return make(systemCollaborators(std::move(configuration), LoopbackPortAllocator::bsdSocket()));
    } catch (...) {
        return std::make_shared<FailedRuntimeProvider>(std::current_exception());
    }
}

std::shared_ptr<ManagedProcessRuntimeProvider> ManagedProcessRuntimeProvider::make(
    ManagedRuntimeConfiguration configuration) {
    // Without a port allocator, the endpoint, port included, is used exactly as configured.
    return make(systemCollaborators(std::move(configuration), std::nullopt));
}

ManagedProcessRuntimeProvider::Collaborators ManagedProcessRuntimeProvider::systemCollaborators(
    ManagedRuntimeConfiguration configuration, std::optional<LoopbackPortAllocator> loopbackPortAllocator) {
    return Collaborators{
        .configuration = std::move(configuration),
        .processFactory = ManagedChildProcessFactory::foundation(),
        .healthChecker = RuntimeEndpointHealthChecker::urlSession(),
        .loopbackPortAllocator = std::move(loopbackPortAllocator),
        .authorizationFactory = RuntimeAuthorizationFactory::secure(),
        .fileManager = FileManager::system(),
    };
}

std::shared_ptr<ManagedProcessRuntimeProvider> ManagedProcessRuntimeProvider::make(Collaborators collaborators) {
    // Validation runs before the object exists, so every provider built here holds a configuration
    // that passed validate().
    validate(collaborators.configuration);
    return std::make_shared<ManagedProcessRuntimeProvider>(Passkey(), std::move(collaborators));
}

ManagedProcessRuntimeProvider::ManagedProcessRuntimeProvider(Passkey, Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {}

void ManagedProcessRuntimeProvider::validate(const ManagedRuntimeConfiguration& configuration) {
    const std::string& endpoint = configuration.endpoint.absoluteString();
    // The endpoint must pass the same http or https loopback check as a workbench address.
    if (!LaunchConfiguration::validatedWorkbenchURL(endpoint)) {
        throw ManagedRuntimeError::endpointMustBeLoopback(endpoint);
    }
    // Written as "not greater than" so that NaN breaks the rule too.
    if (!(configuration.startupTimeout > 0)) {
        throw ManagedRuntimeError::invalidConfiguration("startupTimeout must be positive");
    }
    if (!(configuration.shutdownTimeout > 0)) {
        throw ManagedRuntimeError::invalidConfiguration("shutdownTimeout must be positive");
    }
    if (!(configuration.healthPollInterval > 0)) {
        throw ManagedRuntimeError::invalidConfiguration("healthPollInterval must be positive");
    }
    if (!(configuration.maximumLogBytes > 0)) {
        throw ManagedRuntimeError::invalidConfiguration("maximumLogBytes must be positive");
    }
}

URL ManagedProcessRuntimeProvider::healthURL(const OwnedRuntimeProcess& record) const {
    // Slashes at both ends are stripped, so "/health", "health/" and "/health/" all pass "health"
    // to appendingPathComponent. A path made only of slashes becomes empty.
    std::string_view path = collaborators_.configuration.healthPath;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return record.launchConfiguration.endpoint.appendingPathComponent(path);
}

RuntimeHealth ManagedProcessRuntimeProvider::health(std::stop_token stopToken) {
    std::unique_lock lock(mutex_);
    if (!ownedProcess_)
        return RuntimeHealth{RuntimePhase::stopped, std::nullopt, std::nullopt, std::nullopt, Clock::now()};
    // The record is copied so the lock can be dropped for the network check while the answer still
    // concerns this one launch.
    const OwnedRuntimeProcess record = *ownedProcess_;
    // Throws processOwnershipChanged when the child's pid no longer matches the record.
    confirmOwnership(record);
    // An ended helper stays recorded until the next start.
    if (!record.process->isRunning()) {
        return RuntimeHealth{RuntimePhase::stopped, std::nullopt, std::nullopt, std::nullopt, Clock::now()};
    }
    lock.unlock();

    const bool healthy = collaborators_.healthChecker.check(healthURL(record), record.authorization, stopToken);
    // A running helper that fails the check reports degraded rather than stopped. Endpoint and
    // authorization are those chosen at its launch.
    return RuntimeHealth{healthy ? RuntimePhase::ready : RuntimePhase::degraded, record.launchConfiguration.endpoint,
                         record.authorization, std::nullopt, Clock::now()};
}

RuntimeStartResult ManagedProcessRuntimeProvider::start(std::stop_token stopToken) {
    std::unique_lock lock(mutex_);
    if (ownedProcess_) {
        const OwnedRuntimeProcess record = *ownedProcess_;
        confirmOwnership(record);
        if (record.process->isRunning()) {
            lock.unlock();
            // A running, healthy helper is reused: its endpoint and authorization are returned and
            // nothing is launched.
            if (collaborators_.healthChecker.check(healthURL(record), record.authorization, stopToken)) {
                return RuntimeStartResult{record.launchConfiguration.endpoint, record.authorization, std::nullopt,
                                          Clock::now()};
            }
            // A request cut short by the stop says nothing about the helper: it is not replaced.
            checkCancellation(stopToken);
            // An unhealthy helper is stopped first. If it will not end, stopOwnedProcess throws
            // stopTimedOut and start fails with the old helper still recorded.
            stopOwnedProcess(record);
            lock.lock();
        } else {
            // An exited helper's record is simply dropped before relaunching.
            ownedProcess_.reset();
        }
    }

    // From here to the record the launch is one step under the lock, so that two starts never
    // both launch; the helper's first output waits for it.
    prepareHelper();
    ResolvedRuntimeLaunch launch = resolveLaunchConfiguration();
    // Released at the latest when start() ends, also when it fails before the launch.
    const ScopeExit releaseReservation([reservation = launch.portReservation] {
        if (reservation) reservation->release();
    });
    const auto process = collaborators_.processFactory.make(launch.configuration);
    // The helper binds the port itself.
    if (launch.portReservation) launch.portReservation->release();
    try {
        // The token plus a newline is the helper's entire standard input. The handler holds only a
        // weak pointer, so a reader thread outliving the provider does not keep it alive and its
        // output is dropped.
        process->start(launch.authorization.token() + "\n",
                       [weakSelf = weak_from_this()](RuntimeLogLevel level, std::string_view chunk) {
                           // Appended on the reader thread, before the reader reports the exit, so
                           // the helper's last words are in the log when its exit is noticed.
                           if (const auto self = weakSelf.lock()) self->appendLog(level, chunk);
                       });
    } catch (const DescribedError& error) {
        // DescribedError is caught first, so its description, not what(), becomes the launch
        // failure text.
        throw ManagedRuntimeError::launchFailed(error.description());
    } catch (const std::exception& error) {
        throw ManagedRuntimeError::launchFailed(error.what());
    }

    const std::int32_t processIdentifier = process->processIdentifier();
    // A launch without a usable pid cannot be owned, so the child, if it runs, is asked to end.
    if (processIdentifier <= 0) {
        if (process->isRunning()) process->terminate();
        throw ManagedRuntimeError::invalidProcessIdentifier();
    }
    // Recorded before it is healthy, so that health() meanwhile reports degraded, not stopped.
    const OwnedRuntimeProcess record{makeUUIDString(), processIdentifier, process, launch.configuration,
                                     launch.authorization};
    ownedProcess_ = record;
    lock.unlock();

    // Waiting runs without the lock, so health(), logs() and the log reader can proceed meanwhile.
    try {
        waitUntilHealthy(record, stopToken);
    } catch (...) {
        try {
            // A helper that did not become healthy, or whose wait was cancelled or timed out, is
            // stopped before the error propagates.
            stopOwnedProcess(record);
        } catch (...) {
            // The waiting failure is the one that matters.
        }
        throw;
    }
    return RuntimeStartResult{launch.configuration.endpoint, launch.authorization, std::nullopt, Clock::now()};
}

RuntimeStopResult ManagedProcessRuntimeProvider::stop(std::stop_token) {
    std::unique_lock lock(mutex_);
    // Nothing recorded means nothing to stop, and the call succeeds.
    if (!ownedProcess_) return RuntimeStopResult{Clock::now()};
    const OwnedRuntimeProcess record = *ownedProcess_;
    lock.unlock();
    // stopOwnedProcess takes the lock itself and may throw stopTimedOut or
    // processOwnershipChanged.
    stopOwnedProcess(record);
    return RuntimeStopResult{Clock::now()};
}

std::shared_ptr<EventStream<RuntimeLogEvent>> ManagedProcessRuntimeProvider::logs(
    std::optional<RuntimeLogCursor> since) {
    auto stream = EventStream<RuntimeLogEvent>::bufferingNewest(logStreamBufferLimit);
    // Example: a cursor of "42" replays events 43 and later. No cursor, or one that does not
    // parse, replays everything retained.
    const std::int64_t threshold = since ? sequenceNumber(since->value) : 0;
    // Replay and registration in one step, so that no event falls between them.
    std::lock_guard lock(mutex_);
    // Subscribers are held weakly, and streams dropped by their owners are pruned here and in
    // deliver().
    std::erase_if(logSubscribers_, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& event : retainedLogs_) {
        if (sequenceNumber(event.cursor.value) > threshold) stream->push(event);
    }
    logSubscribers_[makeUUIDString()] = stream;
    return stream;
}

std::vector<RuntimeLogEvent> ManagedProcessRuntimeProvider::retainedLogSnapshot() const {
    std::lock_guard lock(mutex_);
    return std::vector<RuntimeLogEvent>(retainedLogs_.begin(), retainedLogs_.end());
}

void ManagedProcessRuntimeProvider::prepareHelper() const {
    const std::string path = collaborators_.configuration.helperURL.path();
    // Checked before each launch, so a helper removed or made non-executable after construction
    // fails with a specific error instead of a launch error.
    if (!collaborators_.fileManager.fileExists(path)) throw ManagedRuntimeError::helperMissing(path);
    if (!collaborators_.fileManager.hasExecutePermission(path)) throw ManagedRuntimeError::helperNotExecutable(path);
    if (collaborators_.configuration.workingDirectory)
        collaborators_.fileManager.createDirectory(collaborators_.configuration.workingDirectory->path());
}

ManagedProcessRuntimeProvider::ResolvedRuntimeLaunch ManagedProcessRuntimeProvider::resolveLaunchConfiguration() const {
    // A fresh authorization is made for every launch, also when the port is fixed.
    RuntimeAuthorization authorization = collaborators_.authorizationFactory.make();
    if (!collaborators_.loopbackPortAllocator)
        return ResolvedRuntimeLaunch{collaborators_.configuration, nullptr, std::move(authorization)};

    const URL& endpoint = collaborators_.configuration.endpoint;
    // Only the literal IPv4 address qualifies, although validate() also accepts localhost and ::1,
    // because the reservation socket is bound on 127.0.0.1.
    if (lowercasedASCII(endpoint.host().value_or("")) != "127.0.0.1") {
        throw ManagedRuntimeError::ephemeralPortRequiresIPv4Loopback(endpoint.absoluteString());
    }
    const auto reservation = collaborators_.loopbackPortAllocator->reserve();
    const std::uint16_t port = reservation->port();
    const auto replacement = replacingPort(endpoint, port);
    if (port == 0 || replacement.outcome != PortReplacement::Outcome::replaced) {
        // On either failure the port is released before throwing, so the reservation does not
        // outlive a launch that never happens.
        reservation->release();
        if (port == 0) throw ManagedRuntimeError::invalidEphemeralPort(0);
        throw ManagedRuntimeError::invalidConfiguration(replacement.outcome == PortReplacement::Outcome::noAuthority
                                                            ? "endpoint could not be resolved"
                                                            : "endpoint port could not be applied");
    }

    ManagedRuntimeConfiguration resolved = collaborators_.configuration;
    resolved.endpoint = *replacement.url;
    // The helper learns its port from PORT. HOST is set again so the configured environment cannot
    // point it elsewhere.
    resolved.environment["HOST"] = "127.0.0.1";
    resolved.environment["PORT"] = std::to_string(port);
    return ResolvedRuntimeLaunch{std::move(resolved), reservation, std::move(authorization)};
}

void ManagedProcessRuntimeProvider::confirmOwnership(const OwnedRuntimeProcess& record) const {
    // Must be called with mutex_ held, since it reads ownedProcess_. Fails when the child reports
    // another pid, when the record was cleared, or when a newer launch replaced it. That includes
    // a second stop of a record the first stop already cleared.
    const std::int32_t current = record.process->processIdentifier();
    if (current != record.processIdentifier || !ownedProcess_ ||
        ownedProcess_->ownershipToken != record.ownershipToken) {
        throw ManagedRuntimeError::processOwnershipChanged(record.processIdentifier, current);
    }
}

void ManagedProcessRuntimeProvider::waitUntilHealthy(const OwnedRuntimeProcess& record, std::stop_token stopToken) {
    const URL url = healthURL(record);
    // The deadline is on the system clock, while the poll interval is converted for the steady
    // clock used by the sleep.
    const auto deadline =
        Clock::now() + durationFromSeconds<Clock::duration>(collaborators_.configuration.startupTimeout);
    const auto pollInterval =
        durationFromSeconds<std::chrono::steady_clock::duration>(collaborators_.configuration.healthPollInterval);
    // Each round checks cancellation, ownership and whether the helper still runs before asking
    // the endpoint. An early crash therefore fails with its exit status instead of waiting out the
    // timeout. Example: startupTimeout 30 with interval 0.2 allows up to about 150 rounds, fewer
    // when checks are slow.
    while (Clock::now() < deadline) {
        checkCancellation(stopToken);
        {
            std::lock_guard lock(mutex_);
            confirmOwnership(record);
        }
        if (!record.process->isRunning()) {
            throw ManagedRuntimeError::processExited(record.process->terminationStatus());
        }
        if (collaborators_.healthChecker.check(url, record.authorization, stopToken)) return;
        sleepOrThrow(pollInterval, stopToken);
    }
    throw ManagedRuntimeError::healthCheckTimedOut(url.absoluteString(), collaborators_.configuration.startupTimeout);
}

void ManagedProcessRuntimeProvider::stopOwnedProcess(const OwnedRuntimeProcess& record) {
    {
        std::lock_guard lock(mutex_);
        confirmOwnership(record);
        // A helper that has already ended needs no signal; its record is just dropped.
        if (!record.process->isRunning()) {
            ownedProcess_.reset();
            return;
        }
    }
    record.process->terminate();
    // Cancellation is not forwarded: a stop that was asked for is seen through.
    const auto deadline =
        Clock::now() + durationFromSeconds<Clock::duration>(collaborators_.configuration.shutdownTimeout);
    // Polls every 20 ms until the helper exits or shutdownTimeout passes. The empty stop token
    // keeps each sleep from being cut short.
    while (record.process->isRunning() && Clock::now() < deadline) {
        sleepFor(std::chrono::milliseconds(20), std::stop_token());
    }
    std::lock_guard lock(mutex_);
    // Rechecked because a new launch could have replaced the record while the lock was released.
    confirmOwnership(record);
    if (record.process->isRunning()) {
        // The helper keeps running and stays recorded; it is never killed.
        throw ManagedRuntimeError::stopTimedOut(record.processIdentifier, collaborators_.configuration.shutdownTimeout);
    }
    ownedProcess_.reset();
}

void ManagedProcessRuntimeProvider::appendLog(RuntimeLogLevel level, std::string_view data) {
    const auto limit = static_cast<std::size_t>(collaborators_.configuration.maximumLogBytes);
    // Decoding, splitting and trimming happen before the lock, so the reader thread holds mutex_
    // only for bookkeeping.
    const std::string text = decodeUTF8Lossy(data);
    std::vector<std::string> messages;
    for (auto& line : splitLines(text)) {
        // Lines that come out empty are dropped, so blank lines in a chunk add no events.
        if (!line.empty()) messages.push_back(std::move(line));
    }
    // A chunk of line breaks only is kept as it is.
    if (messages.empty() && !text.empty()) messages.push_back(text);
    for (auto& message : messages) {
        // The end of an overlong line is kept: that is where the news is.
        if (message.size() > limit) message = suffixWithinUTF8Length(message, limit);
    }

    std::lock_guard lock(mutex_);
    for (auto& message : messages) {
        // Skips a message that trimming left empty, so it takes no sequence number.
        if (message.empty()) continue;
        // Sequence numbers rise by one per event and are never reset here, which keeps cursors
        // comparable across launches.
        ++nextLogSequence_;
        RuntimeLogEvent event{RuntimeLogCursor{std::to_string(nextLogSequence_)}, Clock::now(), level,
                              std::move(message)};
        retainedLogBytes_ += static_cast<std::int64_t>(event.message.size());
        retainedLogs_.push_back(event);
        // The oldest events are dropped until the total fits, but the newest is always kept.
        // Example: limit 10 with retained messages of 6 and 5 bytes totals 11, so the 6-byte one
        // goes and 5 bytes remain.
        while (retainedLogBytes_ > collaborators_.configuration.maximumLogBytes && retainedLogs_.size() >= 2) {
            retainedLogBytes_ -= static_cast<std::int64_t>(retainedLogs_.front().message.size());
            retainedLogs_.pop_front();
        }
        // Delivered under the same lock that logs() holds for replay and registration. A new
        // subscriber therefore gets each event exactly once, from either the replay or a push.
        deliver(event);
    }
}

void ManagedProcessRuntimeProvider::deliver(const RuntimeLogEvent& event) {
    // The caller holds mutex_. Live streams receive the event, and entries whose stream is gone
    // are erased while iterating.
    for (auto entry = logSubscribers_.begin(); entry != logSubscribers_.end();) {
        if (const auto stream = entry->second.lock()) {
            stream->push(event);
            ++entry;
        } else {
            entry = logSubscribers_.erase(entry);
        }
    }
}

}  // namespace nz
