#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Updates/StrictBase64URLError.hpp"

namespace nz {

// Decodes unpadded base64url (RFC 4648 section 5, no "=") and accepts only the one canonical
// text of each byte sequence. Pure; safe on any thread.
class StrictBase64URL {
public:
    StrictBase64URL() = delete;

    // Throws StrictBase64URLError: invalid for anything but canonical unpadded base64url (an
    // empty text, a negative or zero maximum, and a text longer than the maximum could ever
    // need included), tooLarge when the decoded bytes exceed the maximum.
    static std::vector<std::uint8_t> decode(std::string_view text, std::int64_t maximumDecodedByteCount);
};

}  // namespace nz
