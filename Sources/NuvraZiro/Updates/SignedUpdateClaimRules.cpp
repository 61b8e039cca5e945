/*
 * Hand-written validators for the update claim grammars: identifiers by byte class, semantic
 * versions by a regular expression plus a 32-bit check on the core numbers, system versions by
 * splitting on dots, and RFC 3339 time stamps by fixed positions, turned into a system_clock
 * instant.
 */
#include "Updates/SignedUpdateClaimRules.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>

namespace nz {
namespace {

bool isDigit(char character) { return character >= '0' && character <= '9'; }

bool isASCII(std::string_view text) {
    for (const unsigned char byte : text) {
        if (byte >= 0x80) return false;
    }
    return true;
}

// Digits only, already checked by the caller.
int decimal(std::string_view digits) {
    // Callers pass at most nine digits, so the value stays below 10^9 and fits int.
    int value = 0;
    for (const char digit : digits) value = value * 10 + (digit - '0');
    return value;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view digits) {
    std::uint64_t value = 0;
    // from_chars fails on an empty string and on values beyond 2^64 - 1; a partial read also
    // counts as failure.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

bool SignedUpdateClaimRules::isSafeIdentifier(std::string_view text, std::size_t maximumByteCount) {
    // Counted in bytes, not characters; any byte outside the listed ASCII set, including every
    // non-ASCII byte, fails.
    if (text.empty() || text.size() > maximumByteCount) return false;
    for (const unsigned char byte : text) {
        const bool allowed = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                             (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == ':' || byte == '_';
        if (!allowed) return false;
    }
    return true;
}

bool SignedUpdateClaimRules::isValidSemanticVersion(std::string_view text) {
    // Non-ASCII bytes are turned away before the regular expression runs.
    if (text.empty() || text.size() > 64 || !isASCII(text)) return false;
    static const std::regex pattern(
        R"(^(0|[1-9][0-9]{0,9})\.(0|[1-9][0-9]{0,9})\.(0|[1-9][0-9]{0,9}))"
        R"((?:-((?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?)"
        R"((?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$)");
    if (!std::regex_match(text.begin(), text.end(), pattern)) return false;
    // The pattern lets ten digits through; each core number must fit 32 bits.
    const auto core = text.substr(0, text.find_first_of("-+"));
    std::size_t start = 0;
    for (int part = 0; part < 3; ++part) {
        const auto end = part < 2 ? core.find('.', start) : core.size();
        const auto number = parseUnsigned(core.substr(start, end - start));
        if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return false;
        start = end + 1;
    }
    return true;
}

bool SignedUpdateClaimRules::isValidSystemVersion(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    int partCount = 0;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('.', start);
        const auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A fourth part, an empty part from a leading, trailing or doubled dot, or a part over
        // five digits ends the check; 14..1 fails on its empty middle part.
        if (++partCount > 3 || part.empty() || part.size() > 5) return false;
        for (const char character : part) {
            if (!isDigit(character)) return false;
        }
        if (part.size() > 1 && part[0] == '0') return false;
        const int value = decimal(part);
        // Five digits can reach 99,999, so the 65,535 cap is checked after decoding; a first part
        // of 0 is refused.
        if (value > 65'535 || (partCount == 1 && value < 1)) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::optional<std::chrono::system_clock::time_point> SignedUpdateClaimRules::parseRFC3339(std::string_view text) {
    using namespace std::chrono;
    const std::size_t length = text.size();
    // 20 bytes is the bare form ending in Z; 35 is nine fractional digits plus a +hh:mm offset.
    if (length < 20 || length > 35) return std::nullopt;
    for (const std::size_t index : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (!isDigit(text[index])) return std::nullopt;
    }
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }

    std::size_t zoneStart = length - 1;
    int offsetSeconds = 0;
    // Any last character but Z must end a six-byte offset such as +05:30, which gives
    // offsetSeconds 19,800; a lower-case z is therefore refused.
    if (text[length - 1] != 'Z') {
        if (length < 25) return std::nullopt;
        zoneStart = length - 6;
        const char sign = text[zoneStart];
        if ((sign != '+' && sign != '-') || text[length - 3] != ':') return std::nullopt;
        for (const std::size_t index : {length - 5, length - 4, length - 2, length - 1}) {
            if (!isDigit(text[index])) return std::nullopt;
        }
        const int offsetHours = decimal(text.substr(length - 5, 2));
        const int offsetMinutes = decimal(text.substr(length - 2, 2));
        if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (sign == '-' ? -1 : 1);
    }

    std::int64_t nanoseconds = 0;
    // zoneStart 19 means nothing sits between the seconds and the zone; otherwise a point and 1 to
    // 9 digits must fill the gap, and .5 scales to 500,000,000 nanoseconds.
    if (zoneStart != 19) {
        const std::size_t fractionDigits = zoneStart - 20;
        if (text[19] != '.' || fractionDigits < 1 || fractionDigits > 9) return std::nullopt;
        const auto fraction = text.substr(20, fractionDigits);
        for (const char character : fraction) {
            if (!isDigit(character)) return std::nullopt;
        }
        nanoseconds = decimal(fraction);
        for (std::size_t digits = fractionDigits; digits < 9; ++digits) nanoseconds *= 10;
    }

    const year_month_day date{year(decimal(text.substr(0, 4))),
                              month(static_cast<unsigned>(decimal(text.substr(5, 2)))),
                              day(static_cast<unsigned>(decimal(text.substr(8, 2))))};
    const int hour = decimal(text.substr(11, 2));
    const int minute = decimal(text.substr(14, 2));
    const int second = decimal(text.substr(17, 2));
    // year_month_day::ok rejects impossible dates such as February 30; a leap second written as 60
    // is refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    // The offset is subtracted to reach UTC: 10:00 at +05:30 becomes 04:30.
    const std::int64_t seconds = sys_days(date).time_since_epoch().count() * std::int64_t{86'400} + hour * 3600 +
                                 minute * 60 + second - offsetSeconds;
    // The clock counts nanoseconds in 64 bits; keep a second of margin at both ends.
    constexpr std::int64_t limit = std::numeric_limits<system_clock::rep>::max() /
                                   duration_cast<system_clock::duration>(std::chrono::seconds(1)).count();
    // Keeps the later conversion and nanosecond addition inside the 64-bit count.
    if (seconds <= -limit || seconds >= limit) return std::nullopt;
    return system_clock::time_point(duration_cast<system_clock::duration>(std::chrono::seconds(seconds)) +
                                    duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace nz
