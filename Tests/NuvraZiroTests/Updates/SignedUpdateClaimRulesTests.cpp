/*
 * Tests the static checks the verifier applies to claims: identifier safety under a byte limit,
 * strict semantic versions, dotted system versions and RFC 3339 timestamps. Each test runs a list
 * of accepted and rejected inputs and streams the input into the failure message. The timestamp
 * tests compare parsed instants with the local helper at(), which confirms that zone offsets and
 * fractions normalise to one UTC instant.
 */
#include "Updates/SignedUpdateClaimRules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nz {
namespace {

using Rules = SignedUpdateClaimRules;
using namespace std::chrono;

// The length limit is inclusive: 64 bytes pass under limit 64 and 65 do not. An empty identifier
// is refused. The accepted samples use letters, digits, '-', '_', ':' and '.'.
TEST(SignedUpdateClaimRulesTests, SafeIdentifiers) {
    EXPECT_TRUE(Rules::isSafeIdentifier("app.nuvra.ziro", 128));
    EXPECT_TRUE(Rules::isSafeIdentifier("A-z_0:9.", 8));
    EXPECT_TRUE(Rules::isSafeIdentifier(std::string(64, 'k'), 64));
    EXPECT_FALSE(Rules::isSafeIdentifier(std::string(65, 'k'), 64));
    EXPECT_FALSE(Rules::isSafeIdentifier("", 64));
    for (const std::string& bad :
         std::vector<std::string>{"a/b", "a b", "a+b", "caf\xC3\xA9", "a\nb", std::string("a\0b", 3)}) {
        EXPECT_FALSE(Rules::isSafeIdentifier(bad, 64)) << bad;
    }
}

// Each core number may reach 4294967295, the largest 32-bit unsigned value. Pre-release and build
// parts may mix letters, digits and hyphens, and a numeric build part such as 01 is allowed.
TEST(SignedUpdateClaimRulesTests, SemanticVersions) {
    const std::vector<std::string> valid = {
        // clang-format off
        "0.0.0", "1.2.3", "10.20.30", "4294967295.4294967295.4294967295", "1.0.0-alpha", "1.0.0-alpha.1",
        "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0-0a", "1.0.0+20130313144700",
        "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD", "1.0.0-rc.1+build.01",
        // clang-format on
    };
    for (const auto& version : valid) EXPECT_TRUE(Rules::isValidSemanticVersion(version)) << version;

    // Refused inputs include leading zeros in numeric core or pre-release parts, fewer than three
    // core parts, a prefix, empty parts, whitespace, non-ASCII bytes, underscores, cores above 32
    // bits and length over 64 bytes.
    const std::vector<std::string> invalid = {
        // clang-format off
        "", "01.2.3", "1.02.3", "1.2.03", "1.2", "1", "v1.2.3", "1.2.3-01", "1.2.3-alpha.01",
        "4294967296.0.0", "0.4294967296.0", "0.0.4294967296", "12345678901.0.0", "1.2.3-", "1.2.3+",
        "1.2.3-alpha..1", "1.2.3+build..1", "1.2.3 ", " 1.2.3", "1.2.3\n", "1.2.3-\xC3\xA9", "1.2.3-a_b",
        "1.0.0-" + std::string(59, 'a'),  // 65 bytes
        // clang-format on
    };
    for (const auto& version : invalid) EXPECT_FALSE(Rules::isValidSemanticVersion(version)) << version;
    // "1.0.0-" is 6 bytes, plus 58 gives exactly 64 bytes. That shows the length limit is
    // inclusive.
    EXPECT_TRUE(Rules::isValidSemanticVersion("1.0.0-" + std::string(58, 'a')));  // 64 bytes
}

TEST(SignedUpdateClaimRulesTests, SystemVersions) {
    // Accepted forms have one to three dot-separated parts, each at most 65535. The first part is
    // at least 1 and no part has a leading zero.
    for (const std::string version : {"26", "1", "26.0", "26.0.1", "65535.65535.65535", "10.15.7"}) {
        EXPECT_TRUE(Rules::isValidSystemVersion(version)) << version;
    }
    for (const std::string version : {"", "0", "0.1", "026", "26.01", "26..1", "26.", ".26", "26.0.0.0", "65536",
                                      "26.65536", "26.x", "+26", "-26", "26 ", "99999999"}) {
        EXPECT_FALSE(Rules::isValidSystemVersion(version)) << version;
    }
}

// Builds a whole-second UTC instant from calendar fields. Only valid fields are ever passed in.
sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// Offsets are subtracted to reach UTC. 14:06:07+09:00 minus nine hours gives 05:06:07.
// 23:36:07-05:30 plus five and a half hours gives 05:06:07 on the next day. Up to nine fraction
// digits map to nanoseconds.
TEST(SignedUpdateClaimRulesTests, RFC3339TimesParseToTheirInstant) {
    const std::vector<std::pair<std::string, system_clock::time_point>> examples = {
        {"2026-03-04T05:06:07Z", at(2026, 3, 4, 5, 6, 7)},
        {"2026-03-04T05:06:07.5Z", at(2026, 3, 4, 5, 6, 7) + milliseconds(500)},
        {"2026-03-04T05:06:07.123456789Z", at(2026, 3, 4, 5, 6, 7) + nanoseconds(123'456'789)},
        {"2026-03-04T14:06:07+09:00", at(2026, 3, 4, 5, 6, 7)},
        {"2026-03-03T23:36:07-05:30", at(2026, 3, 4, 5, 6, 7)},
        {"2026-03-04T05:06:07.25+00:00", at(2026, 3, 4, 5, 6, 7) + milliseconds(250)},
        {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
        {"2000-02-29T23:59:59Z", at(2000, 2, 29, 23, 59, 59)},
        {"1970-01-01T00:00:00Z", system_clock::time_point()},
        {"2026-01-01T00:30:00+01:00", at(2025, 12, 31, 23, 30, 0)},
    };
    for (const auto& [text, expected] : examples) {
        const auto parsed = Rules::parseRFC3339(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, expected) << text;
    }
}

// Only the exact form with upper-case T and Z, colon offsets, seconds, and 1 to 9 fraction digits
// after a point is accepted. Impossible dates, leap-year errors and hour 24, minute 60 or second
// 60 are refused. Years the time_point cannot represent are refused too, as the two far-year cases
// show.
TEST(SignedUpdateClaimRulesTests, RFC3339RefusesOtherFormsAndImpossibleCalendarValues) {
    const std::vector<std::string> invalid = {
        // clang-format off
        "2026-03-04t05:06:07Z",            // lower-case t
        "2026-03-04T05:06:07z",            // lower-case z
        "2026-03-04 05:06:07Z",            // space for T
        "2026-03-04T05:06:07.Z",           // point without digits
        "2026-03-04T05:06:07.1234567891Z", // ten fractional digits
        "2026-03-04T05:06Z",               // no seconds
        "2026-03-04T05:06:07+0900",        // offset without colon
        "2026-03-04T05:06:07",             // no zone
        "2026-03-04T05:06:07+09",          // short offset
        "2026-3-04T05:06:07Z",
        "20260304T050607Z",
        "2026-03-04T05:06:07,5Z",
        "2026-03-04T05:06:07.5x+09:00",
        "+2026-03-04T05:06:07Z",
        "2026-13-01T00:00:00Z",            // month 13
        "2026-00-01T00:00:00Z",
        "2026-01-32T00:00:00Z",            // day 32
        "2026-01-00T00:00:00Z",
        "2026-04-31T00:00:00Z",
        "2026-02-29T00:00:00Z",            // not a leap year
        "1900-02-29T00:00:00Z",
        "2026-01-01T24:00:00Z",
        "2026-01-01T23:60:00Z",
        "2026-01-01T23:59:60Z",
        "2026-01-01T00:00:00+24:00",
        "2026-01-01T00:00:00+00:60",
        "1500-01-01T00:00:00Z",            // before what the clock can hold
        "9999-12-31T23:59:59Z",            // after it
        "",
        "2026-03-04T05:06:07.123456789+09:00x",
        // clang-format on
    };
    // A refusal is an empty optional, never an exception.
    for (const auto& text : invalid) EXPECT_FALSE(Rules::parseRFC3339(text).has_value()) << text;
}

}  // namespace
}  // namespace nz
