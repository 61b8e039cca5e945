#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace nz {

// An Ed25519 public key for pure Ed25519 signature checks (RFC 8032), over OpenSSL 3.
// Immutable; verification is safe from several threads.
class Ed25519PublicKey {
public:
    static constexpr std::size_t rawByteCount = 32;
    static constexpr std::size_t signatureByteCount = 64;

    // Nothing unless the bytes are a 32-byte raw public key that OpenSSL accepts and that is
    // neither a point of small order nor a non-canonical encoding: with such a key one forged
    // signature verifies for many messages (for the identity point, for every message).
    static std::optional<Ed25519PublicKey> fromRawRepresentation(std::span<const std::uint8_t> bytes);

    // False for a signature that is not 64 bytes or does not verify for the message.
    bool isValidSignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message) const;

private:
    struct Key;
    explicit Ed25519PublicKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
    std::shared_ptr<const Key> key_;
};

}  // namespace nz
