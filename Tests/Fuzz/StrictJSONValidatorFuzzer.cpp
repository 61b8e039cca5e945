// Any bytes: the validator either refuses them with its own error or accepts a document that
// the ordinary decoder then reads; the decoder may only refuse a number beyond the range of a
// double, which the validator deliberately leaves to it. Nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "Updates/StrictJSONValidator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the nesting limit (1 to 40, mostly around the callers' 32).
    const std::int64_t depth = 1 + data[0] % 40;
    const std::span<const std::uint8_t> document(data + 1, size - 1);
    try {
        nz::StrictJSONValidator::validate(document, depth);
    } catch (const nz::StrictJSONValidationError&) {
        return 0;
    }
    try {
        (void)nlohmann::json::parse(document.begin(), document.end());
    } catch (const nlohmann::json::out_of_range&) {
        // a number too large for a double
    } catch (const nlohmann::json::parse_error&) {
        std::abort();  // accepted what the grammar refuses
    }
    return 0;
}
