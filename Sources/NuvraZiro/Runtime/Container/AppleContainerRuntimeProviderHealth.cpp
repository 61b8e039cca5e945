// Watching, stopping and reading the owned container. Nothing is done to a container before
// `container inspect` shows both its name and this provider's ownership label.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <nlohmann/json.hpp>

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"
#include "Support/Sleep.hpp"

namespace nz {

namespace {

// A configured duration on a clock. Validation bounds every duration; the clamp keeps the
// conversion defined regardless.
std::chrono::nanoseconds clockDuration(double seconds) {
    // NaN becomes 0 and every other value, infinities included, is clamped to plus or minus the
    // validation bound, so the nanosecond cast never sees NaN or infinity; 2.5 becomes
    // 2,500,000,000 ns.
    const double bound = AppleContainerRuntimeValidation::maximumDurationSeconds;
    if (std::isnan(seconds)) seconds = 0;
    seconds = std::clamp(seconds, -bound, bound);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::string AppleContainerRuntimeProvider::shutdownTimeoutArgument(double seconds) {
    // Rounds up before clamping, so a fractional grace period is lengthened, never shortened: 2.1
    // gives "3", 0.2, 0 and negatives give "1", and NaN also gives "1".
    if (std::isnan(seconds)) seconds = 1;
    seconds = std::clamp(std::ceil(seconds), 1.0, AppleContainerRuntimeValidation::maximumDurationSeconds);
    return std::to_string(static_cast<std::int64_t>(seconds));
}

RuntimeHealth AppleContainerRuntimeProvider::health(std::stop_token stopToken) {
    const auto owned = ownedContainer();
    // Without a recorded container no command runs, and the answer is stopped with no endpoint,
    // authorization or port.
    if (!owned) {
        return RuntimeHealth{RuntimePhase::stopped, std::nullopt, std::nullopt, std::nullopt,
                             std::chrono::system_clock::now()};
    }
    // A container that no longer proves ours throws containerOwnershipMismatch instead of
    // reporting a phase; a failed probe of one that does prove ours reports degraded, not an
    // error.
    confirmOwnership(*owned);
    const bool healthy = healthChecker_.check(healthURL(owned->endpoint), owned->authorization, stopToken);
    return RuntimeHealth{healthy ? RuntimePhase::ready : RuntimePhase::degraded, owned->endpoint, owned->authorization,
                         owned->previewGatewayPort, std::chrono::system_clock::now()};
}

RuntimeStopResult AppleContainerRuntimeProvider::stop(std::stop_token) {
    // ownedContainer() returns a copy, so the stop and delete commands run without mutex_ held.
    if (const auto owned = ownedContainer()) stopOwnedContainer(*owned);
    return RuntimeStopResult{std::chrono::system_clock::now()};
}

std::shared_ptr<EventStream<RuntimeLogEvent>> AppleContainerRuntimeProvider::logs(
    std::optional<RuntimeLogCursor> since) {
    // The reader holds the provider until the snapshot has been handed over.
    return EventStream<RuntimeLogEvent>::producedBy([self = shared_from_this(), since = std::move(since)](
                                                        std::stop_token stop, EventStream<RuntimeLogEvent>& stream) {
        // Any error, cancellation included, reaches the stream's consumer through fail instead of
        // escaping the reading thread.
        try {
            // The whole snapshot is read before the first push, so a failing snapshot pushes no
            // events at all.
            for (auto& event : self->logSnapshot(since, stop)) stream.push(std::move(event));
            stream.finish();
        } catch (...) {
            stream.fail(std::current_exception());
        }
    });
}

void AppleContainerRuntimeProvider::confirmOwnership(const OwnedAppleContainer& container, std::stop_token stopToken) {
    // A matching name alone proves nothing, since another container could carry it. The inspect
    // output must show both the configuration id and the ownership label with this container's
    // token.
    const auto result = run({"inspect", container.name}, stopToken);
    const auto mismatch = [&] { return AppleContainerRuntimeError::containerOwnershipMismatch(container.name); };
    // A failed inspect, text that is not JSON, and a document that is neither array nor object all
    // count as a mismatch rather than as a command failure.
    if (result.status != 0) throw mismatch();
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    const auto document = nlohmann::json::parse(result.standardOutput, nullptr, false);
    if (document.is_discarded() || !(document.is_array() || document.is_object())) throw mismatch();
    if (!containsConfigurationID(document, container.name) ||
        !containsOwnershipLabel(document, container.ownershipToken)) {
        throw mismatch();
    }
}

void AppleContainerRuntimeProvider::waitUntilHealthy(const OwnedAppleContainer& container, std::stop_token stopToken) {
    using Clock = std::chrono::system_clock;
    // Each round checks cancellation, then probes health, then inspects for an early exit at most
    // once per exit-check interval. A crashed runtime therefore fails fast with its last log line
    // instead of waiting out the timeout. With a 1 s exit-check and 0.25 s poll, about four probes
    // pass between inspections.
    const auto exitCheckInterval = clockDuration(configuration_.exitCheckInterval);
    const auto pollInterval = clockDuration(configuration_.healthPollInterval);
    const URL address = healthURL(container.endpoint);
    const auto deadline = Clock::now() + clockDuration(configuration_.startupTimeout);
    // The first exit check comes one interval after the wait begins, giving the container time to
    // be listed as running.
    auto nextExitCheck = Clock::now() + exitCheckInterval;

    while (Clock::now() < deadline) {
        checkCancellation(stopToken);
        if (healthChecker_.check(address, container.authorization, stopToken)) return;
        if (const auto now = Clock::now(); now >= nextExitCheck) {
            nextExitCheck = now + exitCheckInterval;
            if (containerHasStopped(container)) {
                throw AppleContainerRuntimeError::runtimeStoppedBeforeHealthy(recentRuntimeOutput(container));
            }
        }
        sleepOrThrow(pollInterval, stopToken);
    }
    // Reached only when the deadline passes with no healthy probe; the error carries the health
    // URL, the configured timeout and the last log line, if one could be read.
    throw AppleContainerRuntimeError::healthCheckTimedOut(address.absoluteString(), configuration_.startupTimeout,
                                                          recentRuntimeOutput(container));
}

bool AppleContainerRuntimeProvider::containerHasStopped(const OwnedAppleContainer& container) {
    // Any failure to inspect, whether a thrown error, a non-zero status or no entry for the name,
    // counts as still running. A transient tool fault thus never ends the wait; only a read status
    // other than "running" does.
    AppleContainerCommandResult result;
    try {
        result = run({"inspect", container.name});
    } catch (const std::exception&) {
        return false;
    }
    if (result.status != 0) return false;
    const auto status = inspectedStatus(result.standardOutput, container.name);
    return status && *status != "running";
}

std::optional<std::string> AppleContainerRuntimeProvider::recentRuntimeOutput(const OwnedAppleContainer& container) {
    AppleContainerCommandResult result;
    try {
        // Any failure yields no line, so building an error message never raises a second error.
        // Standard error is appended after standard output, so its last non-blank line is
        // preferred when it has one.
        result = run({"logs", "-n", "20", container.name});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (result.status != 0) return std::nullopt;
    return lastOutputLine(result.standardOutput + result.standardError);
}

void AppleContainerRuntimeProvider::stopOwnedContainer(const OwnedAppleContainer& container) {
    // Ownership is confirmed before any stop or delete, so a same-named container without our
    // token is left alone.
    confirmOwnership(container);
    const auto stopped =
        run({"stop", "--time", shutdownTimeoutArgument(configuration_.shutdownTimeout), container.name});
    if (stopped.status != 0) throw AppleContainerRuntimeError::commandFailed("stop", stopped.status, message(stopped));
    // Delete runs only after a successful stop. If either fails, the error carries the tool's
    // diagnostic and the record stays in place.
    const auto deleted = run({"delete", container.name});
    if (deleted.status != 0)
        throw AppleContainerRuntimeError::commandFailed("delete", deleted.status, message(deleted));

    // Another call may have recorded a newer container meanwhile; that one stays.
    std::lock_guard lock(mutex_);
    // Tokens, not names, decide which record to clear, so a newer container recorded by another
    // call stays.
    if (ownedContainer_ && ownedContainer_->ownershipToken == container.ownershipToken) ownedContainer_.reset();
}

std::vector<RuntimeLogEvent> AppleContainerRuntimeProvider::logSnapshot(const std::optional<RuntimeLogCursor>& since,
                                                                        std::stop_token stopToken) {
    const auto owned = ownedContainer();
    // No owned container gives an empty snapshot, not an error.
    if (!owned) return {};
    confirmOwnership(*owned, stopToken);
    // Checked between the ownership inspect and the logs command, so a stop requested in between
    // runs no second command.
    checkCancellation(stopToken);
    const auto result = run({"logs", "-n", "200", owned->name}, stopToken);
    if (result.status != 0) throw AppleContainerRuntimeError::commandFailed("logs", result.status, message(result));
    // One timestamp serves every event of the snapshot; positions, not times, order them.
    return logEvents(result.standardOutput, owned->name, since, std::chrono::system_clock::now());
}

}  // namespace nz
