/*
 * Wraps an OpenSSL Ed25519 key so tests can make keys, export the 32-byte public key, and sign
 * messages, plus a hex decoder for fixed test bytes. Copies of an Ed25519TestKey share one Key
 * through shared_ptr; the last copy frees the EVP_PKEY.
 */
#include "Ed25519TestKey.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace nz::test {

// Owns the EVP_PKEY and frees it on destruction; it is held only through shared_ptr.
struct Ed25519TestKey::Key {
    explicit Key(EVP_PKEY* key) : pkey(key) {}
    ~Key() { EVP_PKEY_free(pkey); }
    EVP_PKEY* pkey;
};

Ed25519TestKey Ed25519TestKey::generate() {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (pkey == nullptr) throw std::runtime_error("Ed25519 key generation failed");
    return Ed25519TestKey(std::make_shared<Key>(pkey));
}

Ed25519TestKey Ed25519TestKey::fromSeed(std::span<const std::uint8_t> seed) {
    // OpenSSL takes the 32-byte seed as the raw private key and returns null for a wrong length,
    // which becomes the exception.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (pkey == nullptr) throw std::runtime_error("bad Ed25519 seed");
    return Ed25519TestKey(std::make_shared<Key>(pkey));
}

std::vector<std::uint8_t> Ed25519TestKey::publicKey() const {
    std::vector<std::uint8_t> bytes(32);
    std::size_t length = bytes.size();
    // length is both in and out: it enters as the buffer size and comes back as the bytes written,
    // which must be 32.
    if (EVP_PKEY_get_raw_public_key(key_->pkey, bytes.data(), &length) != 1 || length != 32) {
        throw std::runtime_error("Ed25519 public key unavailable");
    }
    return bytes;
}

// Ed25519 signs in one shot: the digest passed to init is null, and EVP_DigestSign covers the
// whole message.
std::vector<std::uint8_t> Ed25519TestKey::sign(std::span<const std::uint8_t> message) const {
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool signedOK = context != nullptr &&
                          EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                          EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) == 1;
    // Runs on every path; freeing a null context does nothing.
    EVP_MD_CTX_free(context);
    if (!signedOK || length != 64) throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

std::vector<std::uint8_t> bytesFromHex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("not hex");
    };
    // An odd length is refused before any character is parsed.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Upper and lower case both work; for example, "0A" and "0a" give 0x0a.
        bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return bytes;
}

}  // namespace nz::test
