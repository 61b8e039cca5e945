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
// into a configured container runtime provider, and passes the setup calls through to the
// onboarding coordinator. A GitHub token close to its expiry is renewed before the runtime gets
// it; a failed renewal never fails the preparation.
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

    CommercialRuntimeController(std::shared_ptr<CommercialOnboardingCoordinator> onboarding,
                                std::shared_ptr<KeychainClient> keychain,
                                std::shared_ptr<CommercialRuntimeImageInstalling> imageInstaller, URL containerCLIURL,
                                URL runtimeStateDirectory, URL codexHomeDirectory, URL runtimeWorkDirectory,
                                ProviderFactory providerFactory = defaultProviderFactory(),
                                GitHubRenewal gitHubRenewal = GitHubRenewal::system());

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

    // CommercialRuntimePreparing. The setup calls pass the coordinator's results and errors
    // through unchanged.
    CommercialOnboardingSnapshot loadOnboardingSnapshot() override;
    CommercialOnboardingSnapshot configure(const CommercialSetupRequest& request) override;
    CommercialCredentialConfiguration saveGitHubToken(const std::string& token,
                                                      const std::optional<std::string>& refreshToken,
                                                      std::optional<Date> expiresAt) override;
    // Throws onboardingIncomplete before the keychain or the image is touched,
    // credentialUnavailable when a GitHub credential cannot be read; the errors of the
    // coordinator, the image installer and the provider factory pass through unchanged.
    std::shared_ptr<RuntimeProvider> prepareRuntime(std::stop_token stop = {}) override;
    std::optional<CommercialOnboardingError> lastCredentialStorageFailure() const override;

    const std::shared_ptr<CommercialOnboardingCoordinator>& onboarding() const { return onboarding_; }
    const std::shared_ptr<KeychainClient>& keychain() const { return keychain_; }
    const std::shared_ptr<CommercialRuntimeImageInstalling>& imageInstaller() const { return imageInstaller_; }
    const URL& containerCLIURL() const { return containerCLIURL_; }
    const URL& runtimeStateDirectory() const { return runtimeStateDirectory_; }
    const URL& codexHomeDirectory() const { return codexHomeDirectory_; }
    const URL& runtimeWorkDirectory() const { return runtimeWorkDirectory_; }

private:
    static std::string installationIdentifierForBundle(const Bundle& bundle);
    static std::string sanitizedIdentifier(std::string_view text);

    std::map<std::string, std::string> loadCredentialEnvironment(std::stop_token stop);
    std::optional<std::string> currentGitHubToken(std::stop_token stop);
    std::optional<std::string> secret(CommercialCredential credential);
    void recordCredentialStorage(std::optional<CommercialOnboardingError> failure);

    const std::shared_ptr<CommercialOnboardingCoordinator> onboarding_;
    const std::shared_ptr<KeychainClient> keychain_;
    const std::shared_ptr<CommercialRuntimeImageInstalling> imageInstaller_;
    const URL containerCLIURL_;
    const URL runtimeStateDirectory_;
    const URL codexHomeDirectory_;
    const URL runtimeWorkDirectory_;
    const ProviderFactory providerFactory_;
    const GitHubRenewal gitHubRenewal_;

    mutable std::mutex mutex_;
    std::optional<CommercialOnboardingError> lastCredentialStorageFailure_;  // guarded by mutex_
};

}  // namespace nz
