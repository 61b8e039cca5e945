#pragma once

#include <optional>

#include "Onboarding/CommercialCredentialConfiguration.hpp"
#include "Runtime/CommercialDeliveryMode.hpp"
#include "Support/URL.hpp"

namespace nz {

// The loaded state of the setup.
struct CommercialOnboardingSnapshot {
    // Present only when a folder is recorded and passed the workspace check when the snapshot
    // was made.
    std::optional<URL> workspaceURL;
    CommercialCredentialConfiguration credentials;
    CommercialDeliveryMode deliveryMode = defaultCommercialDeliveryMode;
    bool updatesLocalMain = true;

    // A GitHub token is never needed for completeness.
    bool isComplete() const { return workspaceURL.has_value(); }
    bool needsGitHubToken() const { return requiresGitHubToken(deliveryMode) && !credentials.githubTokenConfigured; }

    bool operator==(const CommercialOnboardingSnapshot&) const = default;
};

}  // namespace nz
