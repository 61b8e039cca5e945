#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "Updates/StrictJSONValidationError.hpp"

namespace nz {

// Checks the structure of a JSON document (RFC 8259) before an ordinary decoder reads it, and
// refuses what such a decoder would let through silently: a key repeated in one object (keys
// compared under Unicode canonical equivalence), nesting deeper than the limit, trailing data,
// and any deviation from the grammar. Builds no values. Pure; safe on any thread.
class StrictJSONValidator {
public:
    StrictJSONValidator() = delete;

    // The top-level container is at depth 0: a maximum of 32 admits 32 nested levels of
    // objects and arrays. Throws StrictJSONValidationError.
    static void validate(std::span<const std::uint8_t> document, std::int64_t maximumNestingDepth);
    static void validate(std::string_view document, std::int64_t maximumNestingDepth) {
        validate(std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()),
                 maximumNestingDepth);
    }
};

}  // namespace nz
