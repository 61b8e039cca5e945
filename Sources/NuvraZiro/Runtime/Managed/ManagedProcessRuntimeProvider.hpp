#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "Platform/Bundle.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/StandardDirectories.hpp"
#include "Runtime/LoopbackPortAllocator.hpp"
#include "Runtime/Managed/ManagedChildProcess.hpp"
#include "Runtime/Managed/ManagedRuntimeConfiguration.hpp"
#include "Runtime/RuntimeAuthorization.hpp"
#include "Runtime/RuntimeEndpointHealthChecker.hpp"
#include "Runtime/RuntimeProvider.hpp"
#include "Support/URL.hpp"

namespace nz {

// Runs the runtime helper from the application's resources as a child process that it owns: a
// start launches it on a fresh loopback port with a fresh bearer token (handed over on standard
// input) and waits until its health resource answers; later starts reuse it while it answers; a
// stop asks it to terminate and waits, without ever killing it. Everything it prints is kept as
// numbered log events that callers replay from a cursor and then follow live.
//
// Held by std::shared_ptr and callable from any thread. The state is guarded by a mutex that is
// never held across a health request, a sleep or the stop wait, so calls interleave there, and
// each step after such a wait first checks that the helper is still the one it was working on.
class ManagedProcessRuntimeProvider final : public RuntimeProvider,
                                            public std::enable_shared_from_this<ManagedProcessRuntimeProvider> {
public:
    static constexpr const char* helperFileName = "nuvra-code-runtime";
    // Events a log stream keeps for a consumer that falls behind; older ones are dropped.
    static constexpr std::size_t logStreamBufferLimit = 512;

    // The provider of the application: the helper in the bundle's "Runtime" resources, started in
    // the per-user runtime support directory on a reserved 127.0.0.1 port. The workspace, when
    // given, must be a file URL. Never throws: a failure while building gives a
    // FailedRuntimeProvider holding the error. Creates, writes and launches nothing.
    static std::shared_ptr<RuntimeProvider> bundled(const std::optional<URL>& workspaceURL);
    // The same with the bundle, the user's folders and this process's id given.
    static std::shared_ptr<RuntimeProvider> bundled(const std::optional<URL>& workspaceURL, const Bundle& bundle,
                                                    const StandardDirectories& standardDirectories,
                                                    pid_t parentProcessIdentifier);

    // Everything a provider works with; passed with designated initialisers.
    struct Collaborators {
        ManagedRuntimeConfiguration configuration;
        ManagedChildProcessFactory processFactory;
        RuntimeEndpointHealthChecker healthChecker;
        // With an allocator every launch reserves a new port and sets "HOST" and "PORT"; without
        // one every launch uses the configured endpoint and environment as they are.
        std::optional<LoopbackPortAllocator> loopbackPortAllocator;
        RuntimeAuthorizationFactory authorizationFactory;
        // Of the file manager a launch uses fileExists, hasExecutePermission (any kind of file
        // with execute permission passes) and createDirectory.
        FileManager fileManager;
    };

    // The configuration with Subprocess children, the HTTP health checker, secure tokens and
    // no port allocator. Throws ManagedRuntimeError when the configuration is invalid.
    static std::shared_ptr<ManagedProcessRuntimeProvider> make(ManagedRuntimeConfiguration configuration);
    // Every collaborator given. Throws ManagedRuntimeError when the configuration is invalid.
    static std::shared_ptr<ManagedProcessRuntimeProvider> make(Collaborators collaborators);

    // RuntimeProvider. Errors are ManagedRuntimeError unless a collaborator's own error passes
    // through (file system, token generation, port reservation) or the stop is requested
    // (CancellationError, from start()'s wait only).
    //
    // stopped without a running helper of its own; ready or degraded after one health request.
    RuntimeHealth health(std::stop_token stopToken) override;
    // Reuses the owned helper while it answers; otherwise launches a new one and waits for it.
    RuntimeStartResult start(std::stop_token stopToken) override;
    // Asks the owned helper to terminate and waits up to the shutdown timeout, whatever the stop
    // token says; stopTimedOut when it still runs (it is not killed).
    RuntimeStopResult stop(std::stop_token stopToken) override;
    // Replays the retained events after the cursor (all of them without a cursor or for one that
    // is not a number), then follows live. Never ends on its own; the provider forgets a stream
    // once its consumer has released it.
    std::shared_ptr<EventStream<RuntimeLogEvent>> logs(std::optional<RuntimeLogCursor> since) override;

    // The retained events, oldest first.
    std::vector<RuntimeLogEvent> retainedLogSnapshot() const;
    const ManagedRuntimeConfiguration& configuration() const { return collaborators_.configuration; }

    // Only make() builds a provider, so that it is always held by std::shared_ptr.
    class Passkey {
        Passkey() = default;
        friend class ManagedProcessRuntimeProvider;
    };
    ManagedProcessRuntimeProvider(Passkey, Collaborators collaborators);

private:
    struct OwnedRuntimeProcess {
        std::string ownershipToken;
        std::int32_t processIdentifier = 0;
        std::shared_ptr<ManagedChildProcess> process;
        ManagedRuntimeConfiguration launchConfiguration;  // with the launch's port, "HOST" and "PORT"
        RuntimeAuthorization authorization;
    };
    struct ResolvedRuntimeLaunch {
        ManagedRuntimeConfiguration configuration;
        std::shared_ptr<LoopbackPortReservation> portReservation;
        RuntimeAuthorization authorization;
    };

    // Subprocess children, the HTTP health checker, secure tokens and the real file system.
    static Collaborators systemCollaborators(ManagedRuntimeConfiguration configuration,
                                             std::optional<LoopbackPortAllocator> loopbackPortAllocator);
    static void validate(const ManagedRuntimeConfiguration& configuration);
    URL healthURL(const OwnedRuntimeProcess& record) const;

    // These expect the mutex held.
    void prepareHelper() const;
    ResolvedRuntimeLaunch resolveLaunchConfiguration() const;
    void confirmOwnership(const OwnedRuntimeProcess& record) const;
    void deliver(const RuntimeLogEvent& event);

    // These take the mutex themselves, never across a wait.
    void waitUntilHealthy(const OwnedRuntimeProcess& record, std::stop_token stopToken);
    void stopOwnedProcess(const OwnedRuntimeProcess& record);
    void appendLog(RuntimeLogLevel level, std::string_view data);

    const Collaborators collaborators_;

    mutable std::mutex mutex_;
    std::optional<OwnedRuntimeProcess> ownedProcess_;
    std::int64_t nextLogSequence_ = 0;
    std::int64_t retainedLogBytes_ = 0;
    std::deque<RuntimeLogEvent> retainedLogs_;
    std::map<std::string, std::weak_ptr<EventStream<RuntimeLogEvent>>> logSubscribers_;
};

}  // namespace nz
