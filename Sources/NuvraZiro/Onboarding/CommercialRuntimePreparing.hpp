#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "Onboarding/CommercialOnboarding.hpp"
#include "Onboarding/CommercialOnboardingError.hpp"
#include "Runtime/RuntimeProvider.hpp"

namespace nz {

// The app model's one door to runtime preparation and, through onboarding(), to the setup it
// prepares from. Every call but onboarding() blocks on files, the keychain, child processes or
// the network: never call it on the GTK main thread. Implementations are thread-safe and held
// by std::shared_ptr.
class CommercialRuntimePreparing {
public:
    virtual ~CommercialRuntimePreparing() = default;

    // The setup that prepareRuntime reads; the same object for the preparer's whole life.
    virtual std::shared_ptr<CommercialOnboarding> onboarding() const = 0;
    // A configured runtime provider that has not been started. The stop token ends a token
    // renewal in flight early (the stored token is used then); nothing else waits on it.
    virtual std::shared_ptr<RuntimeProvider> prepareRuntime(std::stop_token stop = {}) = 0;

    // Why the latest attempt to store a renewed GitHub grant failed; nothing when it succeeded or
    // none was made. The runtime got the renewed token all the same, but the keychain may still
    // hold the refresh token that GitHub retired with the renewal, so later renewals can fail
    // until GitHub is connected again.
    virtual std::optional<CommercialOnboardingError> lastCredentialStorageFailure() const = 0;
};

}  // namespace nz
