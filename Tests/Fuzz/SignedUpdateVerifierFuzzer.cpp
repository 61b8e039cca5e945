// Any envelope bytes, or any claims signed with a trusted key: the verifier either returns a
// descriptor that keeps its promises or throws SignedUpdateError. Any other exception escapes
// and is reported as a crash.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "Support/Text.hpp"
#include "Updates/SignedUpdateVerifier.hpp"

namespace {

using namespace std::chrono;

// A clock pinned to one instant, so that the verifier's time checks and the publishedAt bound at
// the end of the entry point compare against the same moment on every run.
class FixedClock final : public nz::UpdateClock {
public:
    system_clock::time_point now() const override { return sys_days(year(2026) / 6 / 1); }
};

// A fixed key so that the signed mode is reproducible from the input alone.
EVP_PKEY* signingKey() {
    // Built once, on first use, from a 32-byte Ed25519 seed whose bytes are computed from their
    // index, so every run and every input signs with the same key; the static keeps sign() and
    // publicKey() on one key object.
    static EVP_PKEY* key = [] {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    }();
    return key;
}

// The raw 32-byte public half of signingKey(), which the verifier trusts under the key id "fuzz";
// if OpenSSL cannot export it, the run aborts as a crash.
std::vector<std::uint8_t> publicKey() {
    std::vector<std::uint8_t> bytes(32);
    std::size_t length = bytes.size();
    if (EVP_PKEY_get_raw_public_key(signingKey(), bytes.data(), &length) != 1) std::abort();
    return bytes;
}

// Ed25519 signs the whole message in one pass, so no digest is named and the digest arguments are
// null; the signature is 64 bytes, and any OpenSSL failure aborts the run.
std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, signingKey()) != 1 ||
        EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) != 1) {
        std::abort();
    }
    EVP_MD_CTX_free(context);
    return signature;
}

// One verifier serves every input: it trusts only the "fuzz" key, reads time from FixedClock, and
// takes 300 as its last argument, the same 300 seconds the publishedAt check below allows past the
// clock.
const nz::SignedUpdateVerifier& verifier() {
    static const nz::SignedUpdateVerifier instance({{"fuzz", publicKey()}}, std::make_shared<FixedClock>(), 300);
    return instance;
}

// The payload signed under the verifier's domain and wrapped in a well-formed envelope.
std::string signedEnvelope(std::span<const std::uint8_t> payload) {
    const std::string keyId = "fuzz";
    const auto& domain = nz::SignedUpdateVerifier::signatureDomain();
    // The signed message is the verifier's domain, then the key id, a zero byte, then the raw
    // payload; the envelope carries the payload and the signature in unpadded base64url, so only
    // the claims vary with the input.
    std::vector<std::uint8_t> message(domain.begin(), domain.end());
    message.insert(message.end(), keyId.begin(), keyId.end());
    message.push_back(0);
    message.insert(message.end(), payload.begin(), payload.end());
    return R"({"schemaVersion":1,"keyId":")" + keyId + R"(","payload":")" +
           nz::base64URLEncodedUnpadded(payload.data(), payload.size()) + R"(","signature":")" +
           nz::base64URLEncodedUnpadded(sign(message)) + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<std::uint8_t> envelope;
    // An even first byte, or no byte after it, sends the remaining bytes in as the envelope
    // itself; an odd first byte wraps them as claims in a validly signed envelope, so the claim
    // checks past the signature are reached. For example, the first byte 3 followed by "{}"
    // becomes a signed envelope whose payload is "{}".
    if (data[0] % 2 == 0 || size == 1) {
        envelope.assign(data + 1, data + size);
    } else {
        const std::string text = signedEnvelope(std::span(data + 1, size - 1));
        envelope.assign(text.begin(), text.end());
    }
    try {
        const auto descriptor = verifier().verify(envelope);
        // Anything the verifier accepts must hold all of these: a build from 1 to the largest
        // 32-bit signed value, an artifact size from 1 to the verifier's own maximum, an https
        // URL, a 64-character SHA-256, and a publishedAt at most 300 s past the fixed clock.
        if (descriptor.build < 1 || descriptor.build > 2'147'483'647) std::abort();
        if (descriptor.artifactBytes < 1 ||
            descriptor.artifactBytes > nz::SignedUpdateVerifier::maximumArtifactByteCount) {
            std::abort();
        }
        if (descriptor.artifactURL.scheme() != "https" || descriptor.artifactSHA256.size() != 64) std::abort();
        if (descriptor.publishedAt > FixedClock().now() + seconds(300)) std::abort();
    } catch (const nz::SignedUpdateError&) {
    }
    return 0;
}
