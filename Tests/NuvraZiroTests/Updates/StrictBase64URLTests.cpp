#include "Updates/StrictBase64URL.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace nz {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Case = StrictBase64URLError::Case;
using Outcome = std::variant<Bytes, Case>;

Outcome decode(std::string_view text, std::int64_t maximum) {
    try {
        return StrictBase64URL::decode(text, maximum);
    } catch (const StrictBase64URLError& error) {
        return error.errorCase();
    }
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(StrictBase64URLTests, DecodesTheRFC4648VectorsInUnpaddedURLSafeForm) {
    // RFC 4648 section 10, padding removed; the empty text of the first vector is refused.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"Zg", "f"}, {"Zm8", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg", "foob"}, {"Zm9vYmE", "fooba"}, {"Zm9vYmFy", "foobar"},
    };
    for (const auto& [text, expected] : vectors) {
        EXPECT_EQ(decode(text, 64), Outcome(bytes(expected))) << text;
    }
    EXPECT_EQ(decode("", 64), Outcome(Case::invalid));
    // The two characters where the URL-safe alphabet differs.
    EXPECT_EQ(decode("-_8", 64), Outcome(Bytes{0xFB, 0xFF}));
    EXPECT_EQ(decode("----____", 64), Outcome(Bytes{0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF}));
}

TEST(StrictBase64URLTests, RefusesEveryTextButTheCanonicalUnpaddedOne) {
    const std::vector<std::pair<std::string, Outcome>> examples = {
        {"AA", Bytes{0x00}},
        {"AB", Case::invalid},      // left-over bits set
        {"Zh", Case::invalid},      // "f" is Zg
        {"Zm9", Case::invalid},     // "fo" is Zm8
        {"Zm9vYh", Case::invalid},  // "foob" is Zm9vYg
        {"AA==", Case::invalid},    // padding
        {"Zm8=", Case::invalid},
        {"A", Case::invalid},  // remainder 1
        {"Zm9vY", Case::invalid},
        {"+/8", Case::invalid},  // standard alphabet
        {"Zm 9v", Case::invalid},
        {"Zm9v\n", Case::invalid},
        {"Zm9v\xC3\xA9", Case::invalid},
        {std::string("Zm\0v", 4), Case::invalid},
    };
    for (const auto& [text, expected] : examples) {
        EXPECT_EQ(decode(text, 64), expected) << text;
    }
}

TEST(StrictBase64URLTests, BoundsTheTextBeforeDecodingAndTheBytesAfter) {
    const std::string thirtyTwoBytes = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 43 characters
    ASSERT_EQ(thirtyTwoBytes.size(), 43u);
    const std::vector<std::tuple<std::string, std::int64_t, Outcome>> examples = {
        {thirtyTwoBytes, 32, Bytes(32, 0)},
        {thirtyTwoBytes + "A", 32, Case::tooLarge},   // 44 characters: 33 bytes
        {thirtyTwoBytes + "AA", 32, Case::invalid},   // 45: over the length bound
        {thirtyTwoBytes + "AAA", 32, Case::invalid},  // 46
        {"AA", 1, Bytes{0}},
        {"AAA", 1, Case::tooLarge},
        {"AAAA", 1, Case::tooLarge},
        {"AAAAA", 1, Case::invalid},
        {"AB", 1, Case::invalid},
        {"AAB", 1, Case::tooLarge},  // the size decides before the bits
        {"AA", 0, Case::invalid},
        {"AA", -1, Case::invalid},
        {"AA", std::numeric_limits<std::int64_t>::max(), Bytes{0}},
        {"AAAAAAAAAAA", std::numeric_limits<std::int64_t>::max(), Bytes(8, 0)},
        {"====", 3, Case::invalid},
    };
    for (const auto& [text, maximum, expected] : examples) {
        EXPECT_EQ(decode(text, maximum), expected) << text << " with maximum " << maximum;
    }
}

}  // namespace
}  // namespace nz
