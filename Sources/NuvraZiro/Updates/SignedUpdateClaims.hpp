#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nz {

// The signed claims of one update, as decoded; further members are ignored.
struct SignedUpdateClaims {
    std::string productId;
    std::string channel;
    std::string version;
    std::int64_t build = 0;
    std::string minimumSystemVersion;
    std::string publishedAt;
    std::string artifactURL;
    std::int64_t artifactBytes = 0;
    std::string artifactSHA256;
    std::optional<std::string> releaseNotesURL;  // absent or null: none

    // Nothing when the value is not an object or a member is missing or of the wrong type.
    static std::optional<SignedUpdateClaims> decode(const nlohmann::json& value);

    bool operator==(const SignedUpdateClaims&) const = default;
};

}  // namespace nz
