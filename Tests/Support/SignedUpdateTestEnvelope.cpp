/*
 * Builds signed update envelopes for tests. validUpdateClaims gives a fixed claim set around a
 * caller's build and publish time, and signedUpdateMessage lays out the bytes to be signed.
 * signedUpdateEnvelope then signs them with an Ed25519 test key and wraps the payload and the
 * signature in JSON. The short overload uses the verifier's own domain, the long one any domain
 * given.
 */
#include "SignedUpdateTestEnvelope.hpp"

#include <ctime>
#include <nlohmann/json.hpp>

#include "Support/Text.hpp"
#include "Updates/SignedUpdateVerifier.hpp"

namespace nz::test {

nlohmann::ordered_json validUpdateClaims(std::int64_t build, std::chrono::system_clock::time_point publishedAt) {
    // ordered_json keeps these keys in insertion order when serialized.
    return {
        {"productId", "app.nuvra.ziro"},
        {"channel", "stable"},
        {"version", "1.4.0"},
        {"build", build},
        {"minimumSystemVersion", "26.0"},
        {"publishedAt", rfc3339(publishedAt)},
        {"artifactURL", "https://downloads.example.com/NuvraZiro-1.4.0.dmg"},
        {"artifactBytes", 123'456'789},
        {"artifactSHA256", std::string(64, 'a')},
        {"releaseNotesURL", "https://example.com/releases/1.4.0"},
    };
}

std::vector<std::uint8_t> signedUpdateMessage(std::span<const std::uint8_t> domain, const std::string& keyId,
                                              const std::string& payload) {
    std::vector<std::uint8_t> message(domain.begin(), domain.end());
    message.insert(message.end(), keyId.begin(), keyId.end());
    // The zero byte ends the key id, so key id ab with payload c and key id a with payload bc
    // yield different messages.
    message.push_back(0);
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

nlohmann::ordered_json signedUpdateEnvelope(const Ed25519TestKey& key, const std::string& keyId,
                                            const std::string& payload) {
    return signedUpdateEnvelope(key, keyId, payload, SignedUpdateVerifier::signatureDomain());
}

nlohmann::ordered_json signedUpdateEnvelope(const Ed25519TestKey& key, const std::string& keyId,
                                            const std::string& payload, std::span<const std::uint8_t> domain) {
    // The signature covers the raw payload text, while the envelope carries that text
    // base64url-encoded.
    const auto signature = key.sign(signedUpdateMessage(domain, keyId, payload));
    const std::vector<std::uint8_t> payloadBytes(payload.begin(), payload.end());
    return {
        {"schemaVersion", 1},
        {"keyId", keyId},
        {"payload", base64URLEncodedUnpadded(payloadBytes)},
        {"signature", base64URLEncodedUnpadded(signature)},
    };
}

std::string rfc3339(std::chrono::system_clock::time_point instant) {
    // Flooring drops the sub-second part, so 03:04:05.9 formats as 03:04:05, and an instant before
    // the epoch still rounds down.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant));
    std::tm parts{};
    // gmtime_r breaks the time down in UTC whatever the process's time zone.
    gmtime_r(&seconds, &parts);
    // A four-digit year gives 20 characters plus the terminator, well within 32 bytes.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace nz::test
