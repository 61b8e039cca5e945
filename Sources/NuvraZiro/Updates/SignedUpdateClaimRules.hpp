#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace nz {

// The grammars that the signed update claims and the verifier's configuration must follow.
class SignedUpdateClaimRules {
public:
    SignedUpdateClaimRules() = delete;

    // Non-empty, at most maximumByteCount bytes, only A-Z, a-z, 0-9, "-", ".", ":" and "_".
    static bool isSafeIdentifier(std::string_view text, std::size_t maximumByteCount);
    // Semantic Versioning 2.0.0, at most 64 bytes, core numbers without leading zeros and each
    // at most 4,294,967,295.
    static bool isValidSemanticVersion(std::string_view text);
    // 1 to 3 dot-separated decimal parts (each 0 to 65,535, no leading zero), first at least 1,
    // at most 32 bytes.
    static bool isValidSystemVersion(std::string_view text);
    // An RFC 3339 date-time with upper-case "T" and "Z", seconds, 1 to 9 fractional digits
    // when a point is written, and a real calendar date and time of day. Nothing for anything
    // else, and for instants the system clock cannot represent (before 1677 or after 2262).
    static std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);
};

}  // namespace nz
