#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nz {

// Reading decoded members the way a typed JSON decoder does: a member of the wrong type is a
// failure (nothing), never a conversion. These back the update check's decodable documents.

// A JSON number that is exactly a 64-bit signed integer ("1", "1.0" and "1e0" are 1); nothing
// for fractions, out-of-range values, booleans and every other type.
std::optional<std::int64_t> decodeInt64(const nlohmann::json& value);

// The member's string value; nothing when the member is missing or not a string.
std::optional<std::string> decodeStringMember(const nlohmann::json& object, std::string_view key);
// The member's integer value (decodeInt64); nothing when missing or not such a number.
std::optional<std::int64_t> decodeInt64Member(const nlohmann::json& object, std::string_view key);

// An optional member: absent or null is a decoded "nothing" (outer value present, inner
// empty); a member of another type is a failure (outer nothing).
std::optional<std::optional<std::string>> decodeOptionalStringMember(const nlohmann::json& object,
                                                                     std::string_view key);

}  // namespace nz
