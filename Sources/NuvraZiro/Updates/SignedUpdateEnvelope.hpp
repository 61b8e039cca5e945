#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nz {

// The outer document of a signed update, as decoded; further members are ignored.
struct SignedUpdateEnvelope {
    std::int64_t schemaVersion = 0;
    std::string keyId;
    std::string payload;    // unpadded base64url of the claims document
    std::string signature;  // unpadded base64url of the 64-byte Ed25519 signature

    // Nothing when the value is not an object or a member is missing or of the wrong type.
    static std::optional<SignedUpdateEnvelope> decode(const nlohmann::json& value);

    bool operator==(const SignedUpdateEnvelope&) const = default;
};

}  // namespace nz
