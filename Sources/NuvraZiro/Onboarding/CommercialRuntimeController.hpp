#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Onboarding/CommercialCredential.hpp"
#include "Onboarding/CommercialOnboardingCoordinator.hpp"
#include "Onboarding/GitHubDeviceAuthorization.hpp"
#include "Platform/Bundle.hpp"
#include "Platform/StandardDirectories.hpp"
#include "Runtime/Container/AppleContainerRuntimeConfiguration.hpp"
#include "Runtime/Container/Installer/CommercialRuntimeImageInstalling.hpp"
#include "Onboarding/CommercialRuntimePreparing.hpp"
#include "Security/KeychainClient.hpp"
#include "Support/URL.hpp"

namespace nz {

// Turns the stored setup, the GitHub credentials in the keychain and the installed runtime image
// into a configured container runtime provider; the setup itself is reached through
// onboarding(). A GitHub token close to its expiry is renewed before the runtime gets it; a
// failed renewal never fails the preparation.
//
// Held by std::shared_ptr and callable from any thread. Every preparation reads settings and
// keychain anew; nothing serialises two of them (the image installer shares one installation).
// The only mutable state, the last credential-storage failure, is touched under a mutex.
class CommercialRuntimeController final : public CommercialRuntimePreparing {
public:
    using ProviderFactory =
        std::function<std::shared_ptr<RuntimeProvider>(const AppleContainerRuntimeConfiguration& configuration)>;

    // What a token renewal needs besides the stored credentials.
    struct GitHubRenewal {
        using Clock = std::chrono::system_clock;
        // The app's GitHub OAuth client id; nothing or an empty id: no renewal.
        std::function<std::optional<std::string>()> clientID;
        // The device authorization of that client, which performs the refresh grant.
        std::function<GitHubDeviceAuthorization(const std::string& clientID)> authorization;
        // The wall clock the recorded expiry is compared with.
        std::function<Clock::time_point()> now;

        // The main bundle's "NuvraZiroGitHubClientID", read at each renewal; GitHub over the
        // default transport; the system clock.
        static GitHubRenewal system();
    };

    // A token whose recorded expiry is less than this far away is renewed.
    static constexpr std::chrono::seconds renewalLeadTime{7200};
    // Larger keychain items are refused.
    static constexpr std::size_t maximumCredentialBytes = 16384;

    // AppleContainerRuntimeProvider::system on the configuration; its errors pass through.
    static ProviderFactory defaultProviderFactory(
        const StandardDirectories& standardDirectories = StandardDirectories::system());

    struct Collaborators {
        std::shared_ptr<CommercialOnboardingCoordinator> onboarding{};
        std::shared_ptr<KeychainClient> keychain{};
        std::shared_ptr<CommercialRuntimeImageInstalling> imageInstaller{};
        URL containerCLIURL{};
        URL runtimeStateDirectory{};
        URL codexHomeDirectory{};
        URL runtimeWorkDirectory{};
        ProviderFactory providerFactory = defaultProviderFactory();
        GitHubRenewal gitHubRenewal = GitHubRenewal::system();
    };

    explicit CommercialRuntimeController(Collaborators collaborators);

    // The production wiring: the per-user directories (whose errors pass through), the settings
    // file, the Secret Service, the file-system workspace check, the image installer over the
    // bundle's "ContainerRuntime" build context and the default provider factory. Throws
    // bundledRuntimeUnavailable when the bundle has no resources directory. Creates nothing.
    static std::shared_ptr<CommercialRuntimeController> system(
        const Bundle& bundle, const URL& containerCLIURL,
        const StandardDirectories& standardDirectories = StandardDirectories::system());

    // The name of the runtime image's installation: "ctx-" and the build-context digest when
    // there is a non-empty one, else "v<version>-b<build>" (a missing part counts as "0");
    // lower-cased, every character but a-z, 0-9 and "-" replaced by "-", at most 48 characters.
    static std::string installationIdentifier(const std::optional<std::string>& contextDigest,
                                              const std::optional<std::string>& version,
                                              const std::optional<std::string>& build);

    // CommercialRuntimePreparing. The onboarding is the coordinator.
    std::shared_ptr<CommercialOnboarding> onboarding() const override { return collaborators_.onboarding; }
    // Throws onboardingIncomplete before the keychain or the image is touched,
    // credentialUnavailable when a GitHub credential cannot be read; the errors of the
    // coordinator, the image installer and the provider factory pass through unchanged.
    std::shared_ptr<RuntimeProvider> prepareRuntime(std::stop_token stop = {}) override;
    std::optional<CommercialOnboardingError> lastCredentialStorageFailure() const override;

    const std::shared_ptr<CommercialOnboardingCoordinator>& coordinator() const { return collaborators_.onboarding; }
    const std::shared_ptr<KeychainClient>& keychain() const { return collaborators_.keychain; }
    const std::shared_ptr<CommercialRuntimeImageInstalling>& imageInstaller() const {
        return collaborators_.imageInstaller;
    }
    const URL& containerCLIURL() const { return collaborators_.containerCLIURL; }
    const URL& runtimeStateDirectory() const { return collaborators_.runtimeStateDirectory; }
    const URL& codexHomeDirectory() const { return collaborators_.codexHomeDirectory; }
    const URL& runtimeWorkDirectory() const { return collaborators_.runtimeWorkDirectory; }

private:
    static std::string installationIdentifierForBundle(const Bundle& bundle);
    static std::string sanitizedIdentifier(std::string_view text);

    std::map<std::string, std::string> loadCredentialEnvironment(std::stop_token stop);
    std::optional<std::string> currentGitHubToken(std::stop_token stop);
    std::optional<std::string> secret(CommercialCredential credential);
    void recordCredentialStorage(std::optional<CommercialOnboardingError> failure);

    const Collaborators collaborators_;

    mutable std::mutex mutex_;
    std::optional<CommercialOnboardingError> lastCredentialStorageFailure_;  // guarded by mutex_
};

}  // namespace nz
