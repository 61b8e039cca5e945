/*
 * Turns envelope bytes into a ManualUpdateDescriptor or throws SignedUpdateError with the case of
 * the first failing check. verify() rechecks the stored configuration, limits the size and
 * strictly parses the outer JSON, then selects a public key by keyId. It decodes payload and
 * signature from strict base64url and checks the Ed25519 signature over domain, key id, a zero
 * byte and the raw payload. Only after that does validatedDescriptor parse the payload as claims
 * and check every field against the built-in product configuration, the injected clock and fixed
 * limits.
 */
#include "Updates/SignedUpdateVerifier.hpp"

#include <chrono>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "Support/Text.hpp"
#include "Updates/Ed25519PublicKey.hpp"
#include "Updates/SignedUpdateClaimRules.hpp"
#include "Updates/SignedUpdateClaims.hpp"
#include "Updates/SignedUpdateEnvelope.hpp"
#include "Updates/StrictBase64URL.hpp"
#include "Updates/StrictHTTPSURL.hpp"
#include "Updates/StrictJSONValidator.hpp"

namespace nz {
namespace {

using Case = SignedUpdateError::Case;
using Rules = SignedUpdateClaimRules;

// Used for both the envelope and the claims; with the top level at depth 0 this admits 32 nested
// levels.
constexpr std::int64_t maximumNestingDepth = 32;
// validateConfiguration refuses an empty key map or one with more entries than this.
constexpr std::size_t maximumKeyCount = 16;
constexpr std::size_t maximumKeyIdentifierByteCount = 64;
constexpr std::size_t maximumProductIdentifierByteCount = 128;
constexpr std::size_t maximumChannelByteCount = 32;
// The largest 32-bit signed integer; a build outside 1 to this value is invalidBuild.
constexpr std::int64_t maximumBuild = 2'147'483'647;

// Every refusal goes through here, so the first check that fails ends verification with its case.
[[noreturn]] void fail(Case errorCase) { throw SignedUpdateError(errorCase); }

// A view of the string's own bytes, valid only while the string lives; used to append keyId to the
// signed message.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Strict structure first, then the ordinary decoder; nothing when either refuses.
std::optional<nlohmann::json> strictlyParsed(std::span<const std::uint8_t> document) {
    // Both failure paths collapse to nullopt, so callers cannot tell duplicate keys, deep nesting
    // or bad grammar apart.
    try {
        StrictJSONValidator::validate(document, maximumNestingDepth);
    } catch (const StrictJSONValidationError&) {
        return std::nullopt;
    }
    // Non-throwing parse. If the decoder still refuses what the validator accepted, the result is
    // nothing rather than an exception.
    auto json = nlohmann::json::parse(document.begin(), document.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

}  // namespace

// Built once on first call, as the language does for a function-local static: the 19 text bytes
// followed by an explicit zero, a fixed 20-byte prefix.
const std::array<std::uint8_t, 20>& SignedUpdateVerifier::signatureDomain() {
    static const std::array<std::uint8_t, 20> domain = [] {
        constexpr std::string_view text = "NuvraZiro-Update-v1";
        // Keeps the text length tied to the terminator at index 19 and the array size of 20.
        static_assert(text.size() == 19);
        std::array<std::uint8_t, 20> bytes{};
        for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::uint8_t>(text[i]);
        bytes[19] = 0;
        return bytes;
    }();
    return domain;
}

// Only stores its arguments; the product configuration is always the built-in one, and nothing is
// validated until verify().
SignedUpdateVerifier::SignedUpdateVerifier(std::map<std::string, std::vector<std::uint8_t>> publicKeys,
                                           std::shared_ptr<const UpdateClock> clock, double futurePublishedAtTolerance)
    : configuration_(UpdateProductConfiguration::builtIn()),
      publicKeys_(std::move(publicKeys)),
      clock_(std::move(clock)),
      futurePublishedAtTolerance_(futurePublishedAtTolerance) {}

// Each failure here is invalidVerifierConfiguration, raised before the envelope is looked at.
void SignedUpdateVerifier::validateConfiguration() const {
    if (publicKeys_.empty() || publicKeys_.size() > maximumKeyCount || !clock_)
        fail(Case::invalidVerifierConfiguration);
    // The tolerance must be a finite number of seconds from 0 to 86,400. A NaN fails isfinite, so
    // it cannot slip past the comparisons that follow.
    if (!std::isfinite(futurePublishedAtTolerance_) || futurePublishedAtTolerance_ < 0 ||
        futurePublishedAtTolerance_ > maximumFuturePublishedAtTolerance) {
        fail(Case::invalidVerifierConfiguration);
    }
    if (!Rules::isSafeIdentifier(configuration_.productId, maximumProductIdentifierByteCount) ||
        !Rules::isSafeIdentifier(configuration_.channel, maximumChannelByteCount)) {
        fail(Case::invalidVerifierConfiguration);
    }
    // One bad identifier or key bytes rejected by Ed25519PublicKey makes verification fail for
    // every key.
    for (const auto& [identifier, key] : publicKeys_) {
        if (!Rules::isSafeIdentifier(identifier, maximumKeyIdentifierByteCount) ||
            !Ed25519PublicKey::fromRawRepresentation(key)) {
            fail(Case::invalidVerifierConfiguration);
        }
    }
}

ManualUpdateDescriptor SignedUpdateVerifier::verify(std::span<const std::uint8_t> envelopeData) const {
    validateConfiguration();
    if (envelopeData.empty()) fail(Case::emptyEnvelope);
    // The 65,536-byte limit is checked before any parsing.
    if (envelopeData.size() > static_cast<std::size_t>(maximumEnvelopeByteCount)) fail(Case::envelopeTooLarge);

    const auto json = strictlyParsed(envelopeData);
    if (!json) fail(Case::malformedEnvelope);
    const auto envelope = SignedUpdateEnvelope::decode(*json);
    if (!envelope) fail(Case::malformedEnvelope);
    // Only schema 1 is accepted, and the check comes before the key id is examined.
    if (envelope->schemaVersion != 1) fail(Case::unsupportedEnvelopeSchema);
    // The envelope's key id must pass the same identifier rule the configured keys passed before
    // it is used for lookup or in the message.
    if (!Rules::isSafeIdentifier(envelope->keyId, maximumKeyIdentifierByteCount)) fail(Case::invalidKeyIdentifier);
    const auto keyBytes = publicKeys_.find(envelope->keyId);
    if (keyBytes == publicKeys_.end()) fail(Case::unknownSigningKey);

    std::vector<std::uint8_t> payload;
    try {
        // The limit is 32,768 bytes; both invalid and tooLarge map to malformedPayloadEncoding.
        payload = StrictBase64URL::decode(envelope->payload, maximumPayloadByteCount);
    } catch (const StrictBase64URLError&) {
        fail(Case::malformedPayloadEncoding);
    }
    std::vector<std::uint8_t> signature;
    try {
        // The cap at the signature length refuses longer text; the size check below refuses
        // shorter decodes, such as 63 bytes.
        signature = StrictBase64URL::decode(envelope->signature, Ed25519PublicKey::signatureByteCount);
    } catch (const StrictBase64URLError&) {
        fail(Case::malformedSignatureEncoding);
    }
    if (signature.size() != Ed25519PublicKey::signatureByteCount) fail(Case::malformedSignatureEncoding);

    // The key was only tested for parsing in validateConfiguration; here it is parsed again for
    // use.
    const auto publicKey = Ed25519PublicKey::fromRawRepresentation(keyBytes->second);
    if (!publicKey) fail(Case::invalidPublicKey);
    std::vector<std::uint8_t> message;
    // Example: keyId "k1" and a 100-byte payload give 20 + 2 + 1 + 100 = 123 message bytes.
    message.reserve(signatureDomain().size() + envelope->keyId.size() + 1 + payload.size());
    message.insert(message.end(), signatureDomain().begin(), signatureDomain().end());
    const auto keyIdBytes = bytesOf(envelope->keyId);
    message.insert(message.end(), keyIdBytes.begin(), keyIdBytes.end());
    message.push_back(0);
    message.insert(message.end(), payload.begin(), payload.end());
    if (!publicKey->isValidSignature(signature, message)) fail(Case::invalidSignature);

    // Claims are read only from the exact payload bytes the signature covered.
    return validatedDescriptor(payload);
}

ManualUpdateDescriptor SignedUpdateVerifier::validatedDescriptor(std::span<const std::uint8_t> payload) const {
    // The claims get the same strict structure check as the envelope.
    const auto json = strictlyParsed(payload);
    if (!json) fail(Case::malformedClaims);
    const auto claims = SignedUpdateClaims::decode(*json);
    if (!claims) fail(Case::malformedClaims);

    // Product and channel must equal the built-in configuration byte for byte; an unsafe
    // identifier is also reported as a mismatch.
    if (!Rules::isSafeIdentifier(claims->productId, maximumProductIdentifierByteCount) ||
        claims->productId != configuration_.productId) {
        fail(Case::productMismatch);
    }
    if (!Rules::isSafeIdentifier(claims->channel, maximumChannelByteCount) ||
        claims->channel != configuration_.channel) {
        fail(Case::channelMismatch);
    }
    if (!Rules::isValidSemanticVersion(claims->version)) fail(Case::invalidVersion);
    if (claims->build < 1 || claims->build > maximumBuild) fail(Case::invalidBuild);
    if (!Rules::isValidSystemVersion(claims->minimumSystemVersion)) fail(Case::invalidMinimumSystemVersion);
    const auto publishedAt = Rules::parseRFC3339(claims->publishedAt);
    if (!publishedAt) fail(Case::invalidPublishedAt);

    // The latest acceptable instant must itself be representable; a clock at the end of the
    // time range cannot be trusted to compare against.
    using std::chrono::system_clock;
    const auto now = clock_->now();
    // Converts seconds to clock ticks; duration_cast truncates toward zero.
    const auto tolerance =
        std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(futurePublishedAtTolerance_));
    // Refuses a now at which now + tolerance would overflow time_point::max().
    if (now > system_clock::time_point::max() - tolerance) fail(Case::invalidVerifierConfiguration);
    // A publishedAt exactly equal to now + tolerance passes; there is no lower bound on past
    // dates.
    if (*publishedAt > now + tolerance) fail(Case::publishedInFuture);

    auto artifactURL = validHTTPSURL(claims->artifactURL);
    if (!artifactURL) fail(Case::invalidArtifactURL);
    // The size must be from 1 to 10,737,418,240 bytes.
    if (claims->artifactBytes < 1 || claims->artifactBytes > maximumArtifactByteCount) fail(Case::invalidArtifactSize);
    if (!isLowercaseHexSHA256(claims->artifactSHA256)) fail(Case::invalidArtifactHash);
    std::optional<URL> releaseNotesURL;
    // Release notes are optional: an absent address stays nullopt, and a present one must pass the
    // same https check as the artifact.
    if (claims->releaseNotesURL) {
        releaseNotesURL = validHTTPSURL(*claims->releaseNotesURL);
        if (!releaseNotesURL) fail(Case::invalidReleaseNotesURL);
    }

    // Fields are copied from the claims, except publishedAt, which is the parsed time, and the
    // URLs, which are the parsed objects.
    return ManualUpdateDescriptor{claims->productId,
                                  claims->channel,
                                  claims->version,
                                  claims->build,
                                  claims->minimumSystemVersion,
                                  *publishedAt,
                                  std::move(*artifactURL),
                                  claims->artifactBytes,
                                  claims->artifactSHA256,
                                  std::move(releaseNotesURL)};
}

}  // namespace nz
