/*
 * Turns a decoded JSON value into SignedUpdateClaims, requiring every member except
 * releaseNotesURL to be present with the right type; strings are kept exactly as written.
 */
#include "Updates/SignedUpdateClaims.hpp"

#include <nlohmann/json.hpp>

#include "Updates/JSONDecoding.hpp"

namespace nz {

std::optional<SignedUpdateClaims> SignedUpdateClaims::decode(const nlohmann::json& value) {
    // Every member is decoded before any is checked, and a non-object value makes each reader
    // return nothing.
    auto productId = decodeStringMember(value, "productId");
    auto channel = decodeStringMember(value, "channel");
    auto version = decodeStringMember(value, "version");
    auto build = decodeInt64Member(value, "build");
    auto minimumSystemVersion = decodeStringMember(value, "minimumSystemVersion");
    auto publishedAt = decodeStringMember(value, "publishedAt");
    auto artifactURL = decodeStringMember(value, "artifactURL");
    auto artifactBytes = decodeInt64Member(value, "artifactBytes");
    auto artifactSHA256 = decodeStringMember(value, "artifactSHA256");
    auto releaseNotesURL = decodeOptionalStringMember(value, "releaseNotesURL");
    // releaseNotesURL fails only when present with a value that is neither a string nor null; its
    // inner nothing is a valid absent link.
    if (!productId || !channel || !version || !build || !minimumSystemVersion || !publishedAt || !artifactURL ||
        !artifactBytes || !artifactSHA256 || !releaseNotesURL) {
        return std::nullopt;
    }
    // No grammar or range check happens here: a negative build or a malformed date still decodes.
    return SignedUpdateClaims{std::move(*productId),
                              std::move(*channel),
                              std::move(*version),
                              *build,
                              std::move(*minimumSystemVersion),
                              std::move(*publishedAt),
                              std::move(*artifactURL),
                              *artifactBytes,
                              std::move(*artifactSHA256),
                              std::move(*releaseNotesURL)};
}

}  // namespace nz
