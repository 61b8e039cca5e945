#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Onboarding/CommercialCredentialConfiguration.hpp"
#include "Onboarding/CommercialOnboardingSnapshot.hpp"
#include "Onboarding/CommercialSetupRequest.hpp"

namespace nz {

// The stored setup and GitHub credentials, as the setup form and the GitHub connection read
// and write them. Every call blocks on files and the keychain: never call it on the GTK main
// thread. Implementations are thread-safe and held by std::shared_ptr. Failures are
// CommercialOnboardingError.
class CommercialOnboarding {
public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~CommercialOnboarding() = default;

    // The setup as stored.
    virtual CommercialOnboardingSnapshot loadSnapshot() = 0;
    // Checks the folder, stores the setup and gives it back as stored.
    virtual CommercialOnboardingSnapshot configure(const CommercialSetupRequest& request) = 0;
    // Stores a GitHub grant; what is configured afterwards.
    virtual CommercialCredentialConfiguration saveGitHubGrant(const std::string& token,
                                                              const std::optional<std::string>& refreshToken,
                                                              std::optional<Date> expiresAt) = 0;
};

}  // namespace nz
