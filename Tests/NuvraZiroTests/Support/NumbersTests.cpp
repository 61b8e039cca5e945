/*
 * Table-driven tests for the number helpers. The parse functions accept one optional sign and
 * ASCII decimal digits, and return nullopt on anything else or on overflow. swiftDoubleDescription
 * prints doubles in a fixed notation, and checkedInt64 converts doubles to integers within given
 * bounds.
 */
#include "Support/Numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

// Leading zeros and "-0" are accepted. Whitespace, separators, hex, exponents and non-ASCII digits
// are not, and a value one past either limit gives nullopt rather than wrapping.
TEST(NumbersTests, ParseInt64) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"42", 42},
        {"+5", 5},
        {"-5", -5},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},  // INT64_MAX + 1
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"\xEF\xBC\x91", std::nullopt},  // full-width digit one
    };
    for (const auto& [text, expected] : cases) {
        // Quoting the text keeps empty and whitespace cases readable in a failure message.
        EXPECT_EQ(nz::parseInt64(text), expected) << '"' << text << '"';
    }
}

TEST(NumbersTests, NarrowerAndUnsignedTypes) {
    EXPECT_EQ(nz::parseInt32("2147483647"), INT32_MAX);
    EXPECT_EQ(nz::parseInt32("2147483648"), std::nullopt);
    EXPECT_EQ(nz::parseInt32("-2147483648"), INT32_MIN);
    EXPECT_EQ(nz::parseInt32("+12"), 12);

    EXPECT_EQ(nz::parseUInt16("65535"), 65535);
    EXPECT_EQ(nz::parseUInt16("65536"), std::nullopt);
    EXPECT_EQ(nz::parseUInt16("+8080"), 8080);
    // Unsigned parsers reject any negative value but accept "-0" as 0.
    EXPECT_EQ(nz::parseUInt16("-1"), std::nullopt);
    EXPECT_EQ(nz::parseUInt16("-0"), 0);  // as Swift's UInt16("-0")
    EXPECT_EQ(nz::parseUInt16(""), std::nullopt);

    EXPECT_EQ(nz::parseUInt64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(nz::parseUInt64("18446744073709551616"), std::nullopt);
    EXPECT_EQ(nz::parseUInt64("-5"), std::nullopt);
}

TEST(NumbersTests, SwiftDoubleDescription) {
    // Integral values keep a ".0". Plain decimal runs from 0.0001 up through 2^53, and values
    // outside that range switch to an exponent with a sign and at least two digits. The digits are
    // the shortest that read back exactly, as 0.1 + 0.2 shows.
    const std::pair<double, std::string> cases[] = {
        {120.0, "120.0"},
        {60, "60.0"},
        {30, "30.0"},
        {0.2, "0.2"},
        {0.25, "0.25"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.001, "0.001"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {0.000123, "0.000123"},
        {0.0000123, "1.23e-05"},
        {1e-100, "1e-100"},
        {5e-324, "5e-324"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},  // 2^53, still printed in full
        {9007199254740994.0, "9.007199254740994e+15"},
        {1e16, "1e+16"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(nz::swiftDoubleDescription(value), expected) << expected;
    }
}

TEST(NumbersTests, SwiftDoubleDescriptionRoundTrips) {
    const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-7, 123.456e-10, 4.35, 1e21, 0.3};
    for (const double value : values) {
        // stod must recover the exact double from the printed digits.
        EXPECT_EQ(std::stod(nz::swiftDoubleDescription(value)), value);
    }
}

TEST(NumbersTests, CheckedInt64) {
    // The bounds apply to the double before truncation: 10.5 exceeds 10 and -0.5 is below 0,
    // though both truncate into range, while 1.9 truncates toward zero to 1.
    EXPECT_EQ(nz::checkedInt64(1.9, 0, 10), 1);
    EXPECT_EQ(nz::checkedInt64(-1.9, -10, 10), -1);
    EXPECT_EQ(nz::checkedInt64(10, 0, 10), 10);
    EXPECT_EQ(nz::checkedInt64(10.5, 0, 10), std::nullopt);
    EXPECT_EQ(nz::checkedInt64(-0.5, 0, 10), std::nullopt);
    EXPECT_EQ(nz::checkedInt64(std::nan(""), 0, 10), std::nullopt);
    EXPECT_EQ(nz::checkedInt64(std::numeric_limits<double>::infinity(), INT64_MIN, INT64_MAX), std::nullopt);
    // 2^63 is one above INT64_MAX and is rejected, while -2^63 equals INT64_MIN and is accepted.
    EXPECT_EQ(nz::checkedInt64(0x1.0p63, INT64_MIN, INT64_MAX), std::nullopt);
    EXPECT_EQ(nz::checkedInt64(-0x1.0p63, INT64_MIN, INT64_MAX), INT64_MIN);
}
