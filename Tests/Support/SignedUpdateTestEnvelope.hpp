#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ed25519TestKey.hpp"

namespace nz::test {

// Claims of a valid update for the built-in product, published at the given instant.
nlohmann::ordered_json validUpdateClaims(std::int64_t build, std::chrono::system_clock::time_point publishedAt);

// The bytes the update verifier checks the signature over: domain, key id, zero byte, payload.
std::vector<std::uint8_t> signedUpdateMessage(std::span<const std::uint8_t> domain, const std::string& keyId,
                                              const std::string& payload);

// An envelope over the payload bytes, signed with the key under the verifier's domain (or the
// given one). The payload and signature are unpadded base64url.
nlohmann::ordered_json signedUpdateEnvelope(const Ed25519TestKey& key, const std::string& keyId,
                                            const std::string& payload);
nlohmann::ordered_json signedUpdateEnvelope(const Ed25519TestKey& key, const std::string& keyId,
                                            const std::string& payload, std::span<const std::uint8_t> domain);

// An RFC 3339 text in UTC with whole seconds ("2026-01-02T03:04:05Z").
std::string rfc3339(std::chrono::system_clock::time_point instant);

}  // namespace nz::test
