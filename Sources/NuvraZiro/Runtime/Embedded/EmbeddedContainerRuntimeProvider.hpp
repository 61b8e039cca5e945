#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Runtime/Embedded/EmbeddedContainerLaunchPlan.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeConfiguration.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeStore.hpp"
#include "Runtime/Embedded/MachineSocketDirectory.hpp"
#include "Runtime/RuntimeAuthorization.hpp"
#include "Runtime/RuntimeEndpointHealthChecker.hpp"
#include "Runtime/RuntimeProvider.hpp"
#include "Runtime/VirtualMachine/VirtualMachineNetwork.hpp"
#include "Runtime/VirtualMachine/VirtualMachineService.hpp"

namespace nz {

// The runtime provider of the embedded road: boots the runtime image in a virtual machine of
// its own, reaches it through the machine's loopback forward, and runs probe commands in it.
// Owns at most one container at a time and keeps no record across runs. While it owns one, it
// holds the expansion directory locked: a second provider on that directory, in this process or
// another, refuses to start rather than take the running machine for a crashed run's leftover.
//
// Held by std::shared_ptr and callable from any thread. The owned container and the network are
// guarded by a mutex that is never held across expansion, a machine operation, a health check
// or a sleep, so a health() during a start's health wait sees the new container. Two start()
// calls must not overlap. Calls to one machine are serialised by that machine's own lock.
class EmbeddedContainerRuntimeProvider final : public RuntimeProvider {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using NameFactory = std::function<std::string()>;

    struct Collaborators {
        EmbeddedRuntimeConfiguration configuration;
        std::shared_ptr<EmbeddedRuntimeStore> store;
        // Called by the first launch; the network then serves every later launch.
        std::function<std::shared_ptr<VirtualMachineNetwork>()> makeNetwork;
        // One machine service per launched container.
        std::function<std::shared_ptr<VirtualMachineService>()> makeMachineService;
        // A fresh private directory for the machine's agent socket; removed after the stop.
        std::function<std::shared_ptr<MachineSocketDirectory>()> makeSocketDirectory;
        RuntimeEndpointHealthChecker healthChecker;
        RuntimeAuthorizationFactory authorizationFactory;
        Clock now;
        NameFactory containerIdentifierFactory;
        NameFactory bootstrapIdentifierFactory;
        std::uint32_t runtimeUserID = 0;
        std::uint32_t runtimeGroupID = 0;
    };

    struct ProbeResult {
        std::int32_t exitZiro = 0;
        std::string output;
        bool operator==(const ProbeResult&) const = default;
    };

    static constexpr std::uint16_t previewGatewayPort = EmbeddedContainerLaunchPlan::previewGatewayPort;
    static constexpr std::size_t bootLogLineLimit = 400;
    static constexpr std::chrono::seconds probeTimeout{60};

    explicit EmbeddedContainerRuntimeProvider(Collaborators collaborators);
    // The store of the configuration's directories, qemu on its user network, the standard
    // health check and token source, the wall clock, random identifiers, and the given ids.
    static std::shared_ptr<EmbeddedContainerRuntimeProvider> system(EmbeddedRuntimeConfiguration configuration,
                                                                    std::uint32_t runtimeUserID,
                                                                    std::uint32_t runtimeGroupID);

    // stopped without a container; otherwise ready or degraded, never an error.
    RuntimeHealth health(std::stop_token stopToken) override;
    // Reuses the owned container while it answers; otherwise locks the expansion directory,
    // expands, launches and waits. Refused before anything is touched when another holds the
    // directory (a VirtualMachineError); materials that fail verification refuse it with the
    // directory's path as it was.
    RuntimeStartResult start(std::stop_token stopToken) override;
    // Stops the owned container; nothing to do without one. The network stays.
    RuntimeStopResult stop(std::stop_token stopToken) override;
    // One snapshot of the owned container's boot log after the cursor; never follows the log.
    std::shared_ptr<EventStream<RuntimeLogEvent>> logs(std::optional<RuntimeLogCursor> since) override;
    // Runs the command in the owned container as its first process runs, standard output and
    // error together; output that is not UTF-8 reads as empty. Throws invalidConfiguration("no
    // owned container to probe") without a container, the machine's errors unchanged.
    ProbeResult probeExec(const std::vector<std::string>& arguments);

    // The boot log's last non-empty line, cut to 400 characters, bytes that are not UTF-8 shown
    // as U+FFFD; nothing when it is missing or has no such line.
    static std::optional<std::string> lastBootLogLine(const std::filesystem::path& bootLog);
    // The events of a boot log after the cursor, for the named container.
    static std::vector<RuntimeLogEvent> bootLogEvents(const std::filesystem::path& bootLog,
                                                      const std::string& containerIdentifier,
                                                      const std::optional<RuntimeLogCursor>& since,
                                                      std::chrono::system_clock::time_point timestamp);

private:
    struct OwnedEmbeddedContainer;

    RuntimeStartResult launch(std::stop_token stopToken);
    bool isHealthy(const OwnedEmbeddedContainer& owned, std::stop_token stopToken) const;
    void waitUntilHealthy(const OwnedEmbeddedContainer& owned, std::stop_token stopToken) const;
    // Stops the container's machine, then releases its interface (errors of the release are
    // ignored), its socket directory and the expansion directory's lock. Throws the stop's error
    // after the release.
    void discard(const OwnedEmbeddedContainer& owned) const;
    std::shared_ptr<OwnedEmbeddedContainer> owned() const;
    std::shared_ptr<VirtualMachineNetwork> network();

    const Collaborators collaborators_;
    mutable std::mutex mutex_;
    std::shared_ptr<OwnedEmbeddedContainer> owned_;   // guarded by mutex_
    std::shared_ptr<VirtualMachineNetwork> network_;  // guarded by mutex_
};

}  // namespace nz
