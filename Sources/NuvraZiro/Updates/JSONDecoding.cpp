/*
 * Typed readers over nlohmann::json values that give nothing instead of converting: decodeInt64
 * does the number work, and each member reader first requires an object, then looks the key up and
 * hands the value to decodeInt64 or to a string check.
 */
#include "Updates/JSONDecoding.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace nz {

std::optional<std::int64_t> decodeInt64(const nlohmann::json& value) {
    // nlohmann keeps non-negative integers as unsigned, so this branch sees only negative ones;
    // is_number_integer is also true for unsigned values, hence the exclusion.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is exactly representable; every double below it and at or above -2^63 converts.
        constexpr double limit = 9223372036854775808.0;
        // Refuses NaN, infinities and fractions (1.5 differs from its trunc 1.0); -2^63 itself is
        // kept, 2^63 is not.
        if (!std::isfinite(number) || number != std::trunc(number) || number < -limit || number >= limit) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::string> decodeStringMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::int64_t> decodeInt64Member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return decodeInt64(*found);
}

std::optional<std::optional<std::string>> decodeOptionalStringMember(const nlohmann::json& object,
                                                                     std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    // A missing key and an explicit null both decode as an inner nothing; only a value that is
    // neither null nor a string fails.
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return std::nullopt;
    return std::optional<std::string>(found->get<std::string>());
}

}  // namespace nz
