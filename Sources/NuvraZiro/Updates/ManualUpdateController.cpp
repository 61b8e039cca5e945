/*
 * Builds a verifier from the bundled trust settings and, on each check, fetches the envelope under
 * the verifier's size cap, verifies it and compares builds; exceptions from fetching and verifying
 * reach the caller.
 */
#include "Updates/ManualUpdateController.hpp"

#include "Updates/ManualUpdateError.hpp"
#include "Updates/SystemUpdateClock.hpp"
#include "Updates/UpdateTrustConfiguration.hpp"

namespace nz {

ManualUpdateController::ManualUpdateController(URL manifestURL, SignedUpdateVerifier verifier,
                                               std::shared_ptr<UpdateManifestFetching> fetcher)
    : manifestURL_(std::move(manifestURL)), verifier_(std::move(verifier)), fetcher_(std::move(fetcher)) {}

std::shared_ptr<ManualUpdateChecking> ManualUpdateController::bundled(const Bundle& bundle,
                                                                      std::shared_ptr<UpdateManifestFetching> fetcher) {
    // Any ManualUpdateError from the trust resource leaves here, before a verifier exists.
    auto trust = UpdateTrustConfiguration::bundled(bundle);
    SignedUpdateVerifier verifier(std::move(trust.publicKeys), std::make_shared<SystemUpdateClock>(),
                                  futurePublishedAtTolerance);
    return std::make_shared<ManualUpdateController>(std::move(trust.manifestURL), std::move(verifier),
                                                    std::move(fetcher));
}

std::optional<ManualUpdateDescriptor> ManualUpdateController::checkForUpdate(std::int64_t currentBuild,
                                                                             std::stop_token stop) {
    // Checked before any fetch, so a bad build number costs no network request.
    if (currentBuild < 1) throw ManualUpdateError::invalidCurrentBuild();
    const auto envelope = fetcher_->fetchManifest(manifestURL_, SignedUpdateVerifier::maximumEnvelopeByteCount, stop);
    auto descriptor = verifier_.verify(envelope);
    // Only strictly newer builds are offered: with currentBuild 41, build 42 is returned, while
    // build 41 or lower gives nothing.
    if (descriptor.build > currentBuild) return descriptor;
    return std::nullopt;
}

}  // namespace nz
