/*
 * Decodes the outer signed-update document; payload and signature stay as base64url text,
 * undecoded.
 */
#include "Updates/SignedUpdateEnvelope.hpp"

#include <nlohmann/json.hpp>

#include "Updates/JSONDecoding.hpp"

namespace nz {

std::optional<SignedUpdateEnvelope> SignedUpdateEnvelope::decode(const nlohmann::json& value) {
    auto schemaVersion = decodeInt64Member(value, "schemaVersion");
    auto keyId = decodeStringMember(value, "keyId");
    auto payload = decodeStringMember(value, "payload");
    auto signature = decodeStringMember(value, "signature");
    // Any missing or mistyped member, or a non-object value, gives nothing; schemaVersion is not
    // range-checked here.
    if (!schemaVersion || !keyId || !payload || !signature) return std::nullopt;
    return SignedUpdateEnvelope{*schemaVersion, std::move(*keyId), std::move(*payload), std::move(*signature)};
}

}  // namespace nz
