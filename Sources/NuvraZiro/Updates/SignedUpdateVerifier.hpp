#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Updates/ManualUpdateDescriptor.hpp"
#include "Updates/SignedUpdateError.hpp"
#include "Updates/UpdateClock.hpp"
#include "Updates/UpdateProductConfiguration.hpp"

namespace nz {

// Turns the bytes of a signed update envelope into the description of one build, or refuses
// them. The Ed25519 signature covers signatureDomain, the key id as written, one zero byte and
// the claims document exactly as signed; nothing of the claims is read before it verifies.
// Immutable; verify() is safe from several threads.
class SignedUpdateVerifier {
public:
    static constexpr std::int64_t maximumEnvelopeByteCount = 65'536;
    static constexpr std::int64_t maximumPayloadByteCount = 32'768;
    static constexpr std::int64_t maximumArtifactByteCount = 10'737'418'240;  // 10 GiB
    static constexpr double maximumFuturePublishedAtTolerance = 86'400;
    // 19 printable ASCII characters and a zero byte; the signing tool uses the same.
    static const std::array<std::uint8_t, 20>& signatureDomain();

    // Checks nothing here; the configuration is checked at the start of every verification.
    SignedUpdateVerifier(std::map<std::string, std::vector<std::uint8_t>> publicKeys,
                         std::shared_ptr<const UpdateClock> clock, double futurePublishedAtTolerance);

    // Throws SignedUpdateError: the first check that fails decides the case.
    ManualUpdateDescriptor verify(std::span<const std::uint8_t> envelopeData) const;

    const UpdateProductConfiguration& configuration() const { return configuration_; }
    const std::map<std::string, std::vector<std::uint8_t>>& publicKeys() const { return publicKeys_; }
    double futurePublishedAtTolerance() const { return futurePublishedAtTolerance_; }

private:
    void validateConfiguration() const;
    ManualUpdateDescriptor validatedDescriptor(std::span<const std::uint8_t> payload) const;

    UpdateProductConfiguration configuration_;
    std::map<std::string, std::vector<std::uint8_t>> publicKeys_;
    std::shared_ptr<const UpdateClock> clock_;
    double futurePublishedAtTolerance_;
};

}  // namespace nz
