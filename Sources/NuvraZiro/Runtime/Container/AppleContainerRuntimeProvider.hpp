#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/FileManager.hpp"
#include "Platform/StandardDirectories.hpp"
#include "Runtime/Container/AppleContainerCommandRunner.hpp"
#include "Platform/AppleContainerHostPlatform.hpp"
#include "Runtime/Container/AppleContainerRuntimeConfiguration.hpp"
#include "Runtime/Container/AppleContainerRuntimeProviderFilesystem.hpp"
#include "Runtime/Container/AppleContainerSemanticVersion.hpp"
#include "Runtime/LoopbackPortAllocator.hpp"
#include "Runtime/OneTimeBootstrapFiles.hpp"
#include "Runtime/RuntimeDirectories.hpp"
#include "Runtime/RuntimeNames.hpp"
#include "Runtime/RuntimeAuthorization.hpp"
#include "Runtime/RuntimeEndpointHealthChecker.hpp"
#include "Runtime/RuntimeProvider.hpp"
#include "Support/URL.hpp"

namespace nz {

// The container a provider launched and still answers for.
struct OwnedAppleContainer {
    std::string ownershipToken;  // value of the container's nuvra-code-owner label
    std::string name;
    URL endpoint;
    std::uint16_t previewGatewayPort = 0;
    RuntimeAuthorization authorization;

    bool operator==(const OwnedAppleContainer&) const = default;
};

// One component of the tool's "system version" report.
struct AppleContainerVersionEntry {
    std::string appName;  // "container", "container-apiserver", ...
    std::string version;

    bool operator==(const AppleContainerVersionEntry&) const = default;
};

// The runtime provider of the container road: launches the runtime container through the
// container tool, remembers the one container it launched, watches, stops and reads it.
//
// Held by std::shared_ptr and callable from any thread. The only mutable state, the owned
// container, is guarded by a mutex that is never held across a command, a request or a sleep,
// so calls interleave at those points. Two start() calls on one provider must not overlap: the
// second one's clean-up of abandoned containers would remove the container of the first.
class AppleContainerRuntimeProvider final : public RuntimeProvider,
                                            public std::enable_shared_from_this<AppleContainerRuntimeProvider> {
public:
    using NameFactory = std::function<std::string()>;

    // The provider the application uses: validated configuration, the per-user runtime support
    // directory, the default runner, health checker, port allocator and token source, the
    // supported host description, this process's filtered environment, RuntimeNames' names and the
    // process's real user and group. Throws the configuration's AppleContainerRuntimeError, or
    // invalidConfiguration("application support directory is unavailable") when the per-user
    // directories cannot be resolved. Starts nothing and creates no directory.
    static std::shared_ptr<AppleContainerRuntimeProvider> system(
        const AppleContainerRuntimeConfiguration& configuration,
        const StandardDirectories& standardDirectories = StandardDirectories::system());

    // Everything a provider works with; passed with designated initialisers.
    struct Collaborators {
        AppleContainerRuntimeConfiguration configuration;
        AppleContainerCommandRunner commandRunner;
        RuntimeEndpointHealthChecker healthChecker;
        LoopbackPortAllocator portAllocator;
        RuntimeAuthorizationFactory authorizationFactory;
        // fileExists and isExecutableFile check the tool before every start.
        FileManager fileManager;
        URL runtimeSupportDirectory;
        AppleContainerHostPlatform hostPlatform;
        std::map<std::string, std::string> commandBaseEnvironment;
        NameFactory containerNameFactory;
        NameFactory ownershipTokenFactory;
        NameFactory bootstrapIdentifierFactory;
        std::uint32_t runtimeUserID = 0;
        std::uint32_t runtimeGroupID = 0;
    };

    // Every collaborator given. The configuration is validated here too, so that no duration
    // reaches a clock or a whole-seconds conversion unchecked. Throws std::invalid_argument when
    // a function collaborator is missing.
    static std::shared_ptr<AppleContainerRuntimeProvider> make(Collaborators collaborators);

    // RuntimeProvider. Errors are AppleContainerRuntimeError unless a collaborator's own error
    // passes through (port reservation, token generation, cancellation).
    //
    // stopped without a container; otherwise ready or degraded after proving ownership.
    RuntimeHealth health(std::stop_token stopToken) override;
    // Reuses the owned container when it is provably ours and healthy; otherwise launches a new
    // one and waits until it answers. The stop token ends the readiness wait.
    RuntimeStartResult start(std::stop_token stopToken) override;
    // Stops and deletes the owned container; nothing to do without one.
    RuntimeStopResult stop(std::stop_token stopToken) override;
    // One snapshot of the owned container's latest 200 log lines, after the cursor, read on a
    // thread the stream owns: releasing the stream ends the reading (a running command is ended)
    // and waits for it.
    std::shared_ptr<EventStream<RuntimeLogEvent>> logs(std::optional<RuntimeLogCursor> since) override;

    const AppleContainerRuntimeConfiguration& configuration() const { return configuration_; }
    const URL& runtimeSupportDirectory() const { return runtimeSupportDirectory_; }
    std::optional<OwnedAppleContainer> ownedContainer() const;

    // --- The shared runtime directories and one-time files under this road's names. All but the
    // removal throw AppleContainerRuntimeFilesystemError; none follows a symbolic link.
    static void requireSecureDirectory(const URL& url, bool createIfMissing, std::optional<std::uint32_t> expectedOwner,
                                       std::optional<std::uint16_t> enforcedMode) {
        RuntimeDirectories::requireSecure(url, createIfMissing, expectedOwner, enforcedMode);
    }
    static void prepareRuntimeDirectoryTree(const URL& runtimeSupportDirectory, const URL& stateDirectory,
                                            std::uint32_t expectedOwner) {
        RuntimeDirectories::prepareTree(runtimeSupportDirectory, stateDirectory, expectedOwner);
    }
    static void synchronizeDirectory(const URL& url, std::uint32_t expectedOwner) {
        RuntimeDirectories::synchronize(url, expectedOwner);
    }
    static void createOneTimeBootstrapFile(const URL& url, std::string_view contents, std::uint32_t expectedOwner) {
        OneTimeBootstrapFiles::create(url, contents, expectedOwner);
    }
    static void removeBootstrapFiles(const std::vector<URL>& urls, std::uint32_t expectedOwner) noexcept {
        OneTimeBootstrapFiles::remove(urls, expectedOwner);
    }
    // The launch names' checks, under this road's names.
    static bool isSafeContainerIdentifier(std::string_view name) {
        return RuntimeNames::isSafeContainerIdentifier(name);
    }
    static bool isSafeOwnershipToken(std::string_view token) { return RuntimeNames::isSafeOwnershipToken(token); }
    static bool isSafeBootstrapFileName(std::string_view name) { return RuntimeNames::isSafeBootstrapFileName(name); }

    // --- Readers of the tool's output. None throws unless it says so.

    // A "system version" report: a bare array of entries or an object with "items". Throws
    // versionResponseInvalid.
    static std::vector<AppleContainerVersionEntry> decodeVersions(std::string_view text);
    // The version inside the first "container-apiserver" entry.
    static std::optional<AppleContainerSemanticVersion> apiServerVersion(
        const std::vector<AppleContainerVersionEntry>& entries);
    // "configuration.id" of every "list" element that is a runtime container name.
    static std::vector<std::string> runtimeContainerNames(std::string_view text);
    // "configuration.descriptor.digest" of an "image inspect" record, when it is a sha256 digest.
    static std::optional<std::string> installedImageDigest(std::string_view text);
    // "status" of the "inspect" element whose "configuration.id" is the name.
    static std::optional<std::string> inspectedStatus(std::string_view text, std::string_view containerName);
    // Some object has "configuration": {"id": name}.
    static bool containsConfigurationID(const nlohmann::json& document, std::string_view expected);
    // The ownership label with this token, as a member, a key/value pair or "key=value" text.
    static bool containsOwnershipLabel(const nlohmann::json& document, std::string_view expected);
    // A failed command's diagnostic text: trimmed standard error, else trimmed standard output,
    // else "no diagnostic output".
    static std::string message(const AppleContainerCommandResult& result);
    // The last non-blank line of a log excerpt, trimmed, cut to 400 characters.
    static std::optional<std::string> lastOutputLine(std::string_view text);
    // The events of one log snapshot of the named container after the cursor. A cursor of
    // another container, or one that does not read as a 64-bit number, asks for every line; the
    // largest 64-bit number lies after every line.
    static std::vector<RuntimeLogEvent> logEvents(std::string_view standardOutput, std::string_view containerName,
                                                  const std::optional<RuntimeLogCursor>& since,
                                                  std::chrono::system_clock::time_point timestamp);
    // The stop grace period in whole seconds: rounded up, at least 1.
    static std::string shutdownTimeoutArgument(double seconds);
    // The service start's timeout in whole seconds: the fraction dropped.
    static std::string serviceStartTimeoutArgument(double seconds);

    // Only make() and system() build a provider, so that it is always held by std::shared_ptr.
    class Passkey {
        Passkey() = default;
        friend class AppleContainerRuntimeProvider;
    };
    AppleContainerRuntimeProvider(Passkey, Collaborators collaborators);

private:
    AppleContainerCommand command(std::vector<std::string> arguments) const;
    // A stop request ends the running command (CancellationError).
    AppleContainerCommandResult run(std::vector<std::string> arguments, std::stop_token stopToken = {}) const;
    static URL healthURL(const URL& endpoint);

    // Tool preflight.
    void preflight();
    void startContainerService();

    // Directories and bootstrap files.
    void prepareDirectories();
    AppleContainerBootstrapMaterial prepareBootstrapMaterial(const RuntimeAuthorization& authorization);
    void removeBootstrapFiles(const AppleContainerBootstrapMaterial& material) const noexcept;

    // The owned container.
    void confirmOwnership(const OwnedAppleContainer& container, std::stop_token stopToken = {});
    void waitUntilHealthy(const OwnedAppleContainer& container, std::stop_token stopToken);
    bool containerHasStopped(const OwnedAppleContainer& container);
    std::optional<std::string> recentRuntimeOutput(const OwnedAppleContainer& container);
    void stopOwnedContainer(const OwnedAppleContainer& container);
    // Stops between the commands and ends a running one when the stop is requested.
    std::vector<RuntimeLogEvent> logSnapshot(const std::optional<RuntimeLogCursor>& since, std::stop_token stopToken);

    // Start.
    RuntimeStartResult launch(std::stop_token stopToken);
    void removeAbandonedRuntimeContainers();
    void assertInstalledImageMatchesPin();

    const AppleContainerRuntimeConfiguration configuration_;
    const URL runtimeSupportDirectory_;
    const AppleContainerCommandRunner commandRunner_;
    const RuntimeEndpointHealthChecker healthChecker_;
    const LoopbackPortAllocator portAllocator_;
    const RuntimeAuthorizationFactory authorizationFactory_;
    const FileManager fileManager_;
    const AppleContainerHostPlatform hostPlatform_;
    const std::map<std::string, std::string> commandBaseEnvironment_;
    const NameFactory containerNameFactory_;
    const NameFactory ownershipTokenFactory_;
    const NameFactory bootstrapIdentifierFactory_;
    const std::uint32_t runtimeUserID_;
    const std::uint32_t runtimeGroupID_;

    mutable std::mutex mutex_;
    std::optional<OwnedAppleContainer> ownedContainer_;  // guarded by mutex_
};

}  // namespace nz
