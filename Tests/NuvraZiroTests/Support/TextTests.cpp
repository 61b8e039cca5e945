#include "Support/Text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string ideographicSpace = "\xE3\x80\x80";    // U+3000
const std::string noBreakSpace = "\xC2\xA0";            // U+00A0
const std::string nextLine = "\xC2\x85";                // U+0085
const std::string lineSeparator = "\xE2\x80\xA8";       // U+2028
const std::string paragraphSeparator = "\xE2\x80\xA9";  // U+2029
const std::string zeroWidthSpace = "\xE2\x80\x8B";      // U+200B, not white space
const std::string replacement = "\xEF\xBF\xBD";         // U+FFFD

}  // namespace

TEST(TextTests, TrimmingWhitespaceAndNewlines) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"  token \n", "token"},
        {"\t\r\n\v\f token\r\n", "token"},
        {ideographicSpace + "token" + ideographicSpace, "token"},
        {noBreakSpace + "token" + noBreakSpace, "token"},
        {nextLine + lineSeparator + "a b" + paragraphSeparator, "a b"},
        // clang-format off
        {"\xE2\x80\x83" "x" "\xE2\x80\xAF", "x"},  // em space, narrow no-break space
        // clang-format on
        {zeroWidthSpace + "x" + zeroWidthSpace, zeroWidthSpace + "x" + zeroWidthSpace},
        {" \n " + ideographicSpace, ""},
        {" in side ", "in side"},
        {" \xFF ", "\xFF"},  // an ill-formed byte is kept, not trimmed
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(nz::trimmingWhitespaceAndNewlines(text), expected) << text;
    }
}

TEST(TextTests, TrimmingHorizontalWhitespaceKeepsLineBreaks) {
    const std::pair<std::string, std::string> cases[] = {
        {" \tx\t ", "x"},
        {"\nx\n", "\nx\n"},
        {ideographicSpace + "x" + noBreakSpace, "x"},
        {lineSeparator + "x", lineSeparator + "x"},
        {" \r\n", "\r\n"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(nz::trimmingWhitespace(text), expected) << text;
    }
}

TEST(TextTests, IsBlank) {
    EXPECT_TRUE(nz::isBlank(""));
    EXPECT_TRUE(nz::isBlank(" \n\t" + ideographicSpace));
    EXPECT_FALSE(nz::isBlank(" . "));
    EXPECT_FALSE(nz::isBlank(zeroWidthSpace));
}

TEST(TextTests, SplitLinesOnEveryLineBreak) {
    using Lines = std::vector<std::string>;
    const std::pair<std::string, Lines> cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"a\nb\rc\r\nd\ve\ff", {"a", "b", "c", "d", "e", "f"}},
        {"a" + nextLine + "b" + lineSeparator + "c" + paragraphSeparator + "d", {"a", "b", "c", "d"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        {"\n", {""}},
        {"\r\n\n", {"", ""}},
        {"  \n", {"  "}},
        {"a\r", {"a"}},
        {"x\xC2y\nz", {"x\xC2y", "z"}},  // ill-formed bytes stay in their line
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(nz::splitLines(text), expected) << text;
    }
}

TEST(TextTests, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xE6\x97\xA5", "plain \xE6\x97\xA5"},
        // The Unicode standard's example of maximal subparts (section 3.9, table 3-8).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + replacement + replacement + replacement + "b" + replacement + "c" + replacement + replacement + "d"},
        {"\xC0\xAF", replacement + replacement},                                      // overlong
        {"\xED\xA0\x80", replacement + replacement + replacement},                    // surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
        {"\xE6\x97", replacement},                                                    // truncated at the end
        {"\xF0\x9F\x98", replacement},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF\xFE", replacement + replacement},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},  // a noncharacter is well-formed
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(nz::decodeUTF8Lossy(bytes), expected) << bytes;
        EXPECT_EQ(nz::isValidUTF8(bytes), bytes == expected) << bytes;
    }
    const std::vector<std::uint8_t> vector{0x68, 0x69, 0x80};
    EXPECT_EQ(nz::decodeUTF8Lossy(vector), "hi" + replacement);
}

TEST(TextTests, GraphemePrefixSuffixAndCount) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster
    const std::string eAcute = "e\xCC\x81";                                          // e + combining acute: one cluster
    const std::string text = "a" + eAcute + family + "\r\n" + "z";
    EXPECT_EQ(nz::characterCount(text), 5u);
    EXPECT_EQ(nz::characterCount(""), 0u);

    const std::pair<std::size_t, std::string> prefixes[] = {
        {0, ""},   {1, "a"},   {2, "a" + eAcute}, {3, "a" + eAcute + family}, {4, "a" + eAcute + family + "\r\n"},
        {5, text}, {99, text},
    };
    for (const auto& [count, expected] : prefixes) {
        EXPECT_EQ(nz::prefixCharacters(text, count), expected) << count;
    }
    const std::pair<std::size_t, std::string> suffixes[] = {
        {0, ""}, {1, "z"}, {2, "\r\nz"}, {3, family + "\r\nz"}, {5, text}, {99, text},
    };
    for (const auto& [count, expected] : suffixes) {
        EXPECT_EQ(nz::suffixCharacters(text, count), expected) << count;
    }
    EXPECT_EQ(nz::prefixCharacters("", 3), "");
    EXPECT_EQ(nz::suffixCharacters("", 3), "");
}

TEST(TextTests, SuffixWithinUTF8LengthKeepsWholeCharacters) {
    // "ab", "e" with a combining acute (3 bytes), a precomposed "e" acute (2 bytes) and a flag of
    // two regional indicators (8 bytes): boundaries at 0, 1, 2, 5, 7 and 15.
    // clang-format off
    const std::string text = "ab" "e\xCC\x81" "\xC3\xA9" "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";
    const std::pair<std::size_t, std::string> cases[] = {
        {100, text}, {15, text}, {14, text.substr(1)}, {13, text.substr(2)},
        {12, text.substr(5)},  // the cut falls inside "e" + accent: the whole cluster goes
        {10, text.substr(5)}, {9, text.substr(7)}, {8, text.substr(7)},
        {7, ""},               // the cut falls inside the flag
        {0, ""},
    };
    // clang-format on
    for (const auto& [limit, expected] : cases) {
        EXPECT_EQ(nz::suffixWithinUTF8Length(text, limit), expected) << limit;
    }
    EXPECT_EQ(nz::suffixWithinUTF8Length("", 0), "");
}

TEST(TextTests, AsciiHexAndBase64URL) {
    EXPECT_EQ(nz::lowercasedASCII("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_EQ(nz::hexString(std::vector<std::uint8_t>{0x00, 0x0f, 0xab, 0xff}), "000fabff");
    EXPECT_EQ(nz::hexString(std::vector<std::uint8_t>{}), "");

    // RFC 4648 section 10 vectors, then the two characters that differ from base64.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "-_8"},
    };
    for (const auto& [bytes, expected] : cases) {
        const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        EXPECT_EQ(nz::base64URLEncodedUnpadded(data), expected) << bytes;
    }
    EXPECT_EQ(nz::base64URLEncodedUnpadded(std::vector<std::uint8_t>(32, 0xFF)).size(), 43u);
}

TEST(TextTests, LowercaseHexSHA256) {
    const std::string digest(64, 'a');
    const std::pair<std::string, bool> cases[] = {
        {digest, true},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {digest.substr(1), false},
        {digest + "a", false},
        {"A" + digest.substr(1), false},
        {"g" + digest.substr(1), false},
        {"\xEF\xBC\x91" + digest.substr(3), false},  // a full-width digit
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(nz::isLowercaseHexSHA256(text), expected) << text;
}
