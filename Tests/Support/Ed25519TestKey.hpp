#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace nz::test {

// An Ed25519 key pair made by OpenSSL, for tests that sign what the app verifies.
class Ed25519TestKey {
public:
    static Ed25519TestKey generate();
    // The RFC 8032 private key (32-byte seed).
    static Ed25519TestKey fromSeed(std::span<const std::uint8_t> seed);

    std::vector<std::uint8_t> publicKey() const;                                  // 32 raw bytes
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;  // 64 bytes

private:
    struct Key;
    explicit Ed25519TestKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
    std::shared_ptr<Key> key_;
};

// "0a1b..." to bytes; the text must be well-formed hex.
std::vector<std::uint8_t> bytesFromHex(std::string_view hex);

}  // namespace nz::test
