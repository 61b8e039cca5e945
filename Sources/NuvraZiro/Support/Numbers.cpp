/*
 * Parses decimal integers into fixed-width types, formats doubles in Swift's description style and
 * converts doubles to int64 within caller bounds. The parser applies each digit with
 * overflow-checked builtins, so a value that does not fit gives nothing instead of wrapping. The
 * formatter handles infinities, NaNs and zeros first. It then takes the shortest round-trip digits
 * from std::to_chars and places the decimal point from their exponent. The functions share no
 * state.
 */
#include "Support/Numbers.hpp"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

namespace nz {

namespace {

// Swift's integer parsing: the sign applies digit by digit, so an unsigned type takes "-0"
// (and "-000") as zero and refuses any other negative number.
template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text) {
    // Empty text, a lone sign or any character other than a digit (spaces included) gives nothing.
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) return std::nullopt;
    }
    Integer value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<Integer>(c - '0');
        if (__builtin_mul_overflow(value, Integer{10}, &value)) return std::nullopt;
        // Subtracting for a negative sign lets the minimum parse: "-2147483648" for int32 reaches
        // its value without ever holding +2147483648. For an unsigned type, "-5" underflows at 0 -
        // 5.
        if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> parseInt64(std::string_view text) { return parseInteger<std::int64_t>(text); }
std::optional<std::uint64_t> parseUInt64(std::string_view text) { return parseInteger<std::uint64_t>(text); }
std::optional<std::int32_t> parseInt32(std::string_view text) { return parseInteger<std::int32_t>(text); }
// The type's width is the only range check: "65536" for uint16 overflows at 65530 + 6.
std::optional<std::uint16_t> parseUInt16(std::string_view text) { return parseInteger<std::uint16_t>(text); }

std::string swiftDoubleDescription(double value) {
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (std::isnan(value)) {
        // Swift shows the sign, "s" for a signalling NaN and a payload when there is one.
        std::uint64_t raw = 0;
        std::memcpy(&raw, &value, sizeof raw);
        // Bit 51 is the quiet bit of a double; the payload shown is the low 50 bits.
        const bool quiet = (raw >> 51) & 1;
        const std::uint64_t payload = raw & ((std::uint64_t{1} << 50) - 1);
        std::string text = std::signbit(value) ? "-" : "";
        if (!quiet) text += "s";
        text += "nan";
        if (payload != 0) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "(0x%" PRIx64 ")", payload);
            text += buffer;
        }
        return text;
    }
    // Both zeros compare equal to 0 and land here; the sign bit tells them apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits, read from the scientific form "d.ddde±x".
    char buffer[64];
    // With no precision given, to_chars writes the shortest digits that read back to the same
    // double. The sign is dropped here and restored from signbit.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const auto e = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                    scientific.data() + scientific.size(), exponent);
    // Swift's decimal exponent places the point before the first digit.
    const int decimalExponent = exponent + 1;
    const int digitCount = static_cast<int>(digits.size());

    std::string text = std::signbit(value) ? "-" : "";
    // Integers up to 2^53 print in full; smaller than 0.0001 or larger than 2^53 use the exponent.
    if (decimalExponent < -3 || std::fabs(value) > 0x1.0p53) {
        text += digits[0];
        if (digitCount > 1) {
            text += '.';
            text.append(digits, 1);
        }
        const int shown = decimalExponent - 1;
        text += shown < 0 ? "e-" : "e+";
        const int magnitude = shown < 0 ? -shown : shown;
        if (magnitude < 10) text += '0';
        text += std::to_string(magnitude);
    } else if (decimalExponent <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-decimalExponent), '0');
        text += digits;
    } else if (decimalExponent < digitCount) {
        text.append(digits, 0, static_cast<std::size_t>(decimalExponent));
        text += '.';
        text.append(digits, static_cast<std::size_t>(decimalExponent));
    } else {
        text += digits;
        text.append(static_cast<std::size_t>(decimalExponent - digitCount), '0');
        text += ".0";
    }
    return text;
}

std::optional<std::int64_t> checkedInt64(double value, std::int64_t min, std::int64_t max) {
    if (std::isnan(value)) return std::nullopt;
    // A bound can round when converted to double. A max of 2^63-1 becomes 2^63, so 2^63 passes
    // here and is stopped by the check below.
    if (value < static_cast<double>(min) || value > static_cast<double>(max)) return std::nullopt;
    const double whole = std::trunc(value);
    // 2^63 is the first double outside the int64 range; -2^63 is inside.
    if (whole >= 0x1.0p63 || whole < -0x1.0p63) return std::nullopt;
    const auto converted = static_cast<std::int64_t>(whole);
    // Compared as integers, this catches values between an exact bound and its rounded double.
    if (converted < min || converted > max) return std::nullopt;
    return converted;
}

}  // namespace nz
