#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Onboarding/CommercialCredential.hpp"
#include "Onboarding/CommercialOnboarding.hpp"
#include "Onboarding/CommercialCredentialConfiguration.hpp"
#include "Onboarding/CommercialOnboardingSettingsStore.hpp"
#include "Onboarding/CommercialOnboardingSnapshot.hpp"
#include "Onboarding/CommercialSetupRequest.hpp"
#include "Onboarding/GitWorkspaceValidator.hpp"
#include "Security/KeychainClient.hpp"

namespace nz {

// Joins the settings file, the keychain and the workspace check into setup snapshots, stores
// the setup and GitHub grants, and carries an access token of earlier releases over to the
// current keychain service. Every answer is read anew; nothing is cached.
//
// Calls block on files and the keychain: keep them off the GTK main thread. The object holds
// no mutable state, so concurrent calls need no lock; like the calls of an actor, they are not
// atomic end to end (the last write of each item wins).
// Failures are CommercialOnboardingError; the collaborators' own errors are not kept.
class CommercialOnboardingCoordinator final : public CommercialOnboarding {
public:
    struct Collaborators {
        std::shared_ptr<CommercialOnboardingSettingsStore> settingsStore{};
        std::shared_ptr<KeychainClient> keychain{};
        std::shared_ptr<const CommercialWorkspaceValidating> workspaceValidator{};
    };

    explicit CommercialOnboardingCoordinator(Collaborators collaborators);

    // The setup as stored. A recorded folder that no longer passes the workspace check, or that
    // is not an absolute path, gives an incomplete snapshot, not an error.
    CommercialOnboardingSnapshot loadSnapshot() override;
    // Checks the folder, stores a non-blank token, then the settings (clearing a recorded expiry).
    CommercialOnboardingSnapshot configure(const CommercialSetupRequest& request) override;
    // saveGitHubGrant with no refresh token and no expiry.
    CommercialCredentialConfiguration saveGitHubToken(const std::string& token);
    // Stores the trimmed tokens (a blank refresh token leaves the stored one) and records the
    // expiry in the settings when there are settings; a failure to record it is ignored.
    CommercialCredentialConfiguration saveGitHubGrant(const std::string& token,
                                                      const std::optional<std::string>& refreshToken,
                                                      std::optional<Date> expiresAt) override;
    // The recorded expiry; nothing when there is none or the settings cannot be read.
    std::optional<Date> gitHubTokenExpiry();

    const std::shared_ptr<CommercialOnboardingSettingsStore>& settingsStore() const { return settingsStore_; }
    const std::shared_ptr<KeychainClient>& keychain() const { return keychain_; }
    const std::shared_ptr<const CommercialWorkspaceValidating>& workspaceValidator() const {
        return workspaceValidator_;
    }

private:
    void recordGitHubTokenExpiry(std::optional<Date> expiresAt);
    bool isConfigured(CommercialCredential credential);
    std::optional<URL> validatedRecordedWorkspace(const std::string& workspacePath) const;

    std::shared_ptr<CommercialOnboardingSettingsStore> settingsStore_;
    std::shared_ptr<KeychainClient> keychain_;
    std::shared_ptr<const CommercialWorkspaceValidating> workspaceValidator_;
};

}  // namespace nz
