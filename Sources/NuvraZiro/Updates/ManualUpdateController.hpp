#pragma once

#include <memory>

#include "Platform/Bundle.hpp"
#include "Support/URL.hpp"
#include "Updates/ManualUpdateChecking.hpp"
#include "Updates/SignedUpdateVerifier.hpp"
#include "Updates/UpdateManifestFetching.hpp"

namespace nz {

// Fetches the signed update envelope from the trusted address and verifies it; only the build
// numbers decide whether an update is offered. Keeps no mutable state, so overlapping checks
// are harmless. Held by std::shared_ptr.
class ManualUpdateController final : public ManualUpdateChecking {
public:
    static constexpr double futurePublishedAtTolerance = 300;

    // Stores its arguments; checks nothing.
    ManualUpdateController(URL manifestURL, SignedUpdateVerifier verifier,
                           std::shared_ptr<UpdateManifestFetching> fetcher);

    // The controller over the bundle's trust resource, the system clock and a 300-second
    // tolerance for a publication time ahead of the clock. Throws the trust resource's
    // ManualUpdateError.
    static std::shared_ptr<ManualUpdateChecking> bundled(const Bundle& bundle,
                                                         std::shared_ptr<UpdateManifestFetching> fetcher);

    // invalidCurrentBuild below 1 (nothing fetched); the fetcher's ManualUpdateError and the
    // verifier's SignedUpdateError pass unchanged.
    std::optional<ManualUpdateDescriptor> checkForUpdate(std::int64_t currentBuild, std::stop_token stop) override;

private:
    const URL manifestURL_;
    const SignedUpdateVerifier verifier_;
    const std::shared_ptr<UpdateManifestFetching> fetcher_;
};

}  // namespace nz
