#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nz {

// Swift's Int(text)/UInt16(text) etc.: optional leading "+" or "-", ASCII digits only, no white
// space; nothing on overflow or any other character. As in Swift, an unsigned type takes "-0"
// as zero and refuses every other negative number.
std::optional<std::int64_t> parseInt64(std::string_view text);
std::optional<std::uint64_t> parseUInt64(std::string_view text);
std::optional<std::int32_t> parseInt32(std::string_view text);
std::optional<std::uint16_t> parseUInt16(std::string_view text);

// Swift's description of a Double: "120.0", "0.2", "1e-05", "inf", "nan"; shortest
// round-trip digits.
std::string swiftDoubleDescription(double value);

// Converts a double to a whole count (truncating toward zero) without undefined behaviour:
// nothing for NaN or values outside [min, max].
std::optional<std::int64_t> checkedInt64(double value, std::int64_t min, std::int64_t max);

}  // namespace nz
