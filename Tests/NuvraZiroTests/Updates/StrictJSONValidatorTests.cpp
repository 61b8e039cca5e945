#include "Updates/StrictJSONValidator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "TestPaths.hpp"

namespace nz {
namespace {

using Case = StrictJSONValidationError::Case;
// Nothing: accepted.
using Outcome = std::optional<Case>;

Outcome outcome(std::string_view document, std::int64_t depth = 32) {
    try {
        StrictJSONValidator::validate(document, depth);
        return std::nullopt;
    } catch (const StrictJSONValidationError& error) {
        return error.errorCase();
    }
}

std::string describe(const Outcome& result) {
    if (!result) return "accepted";
    switch (*result) {
    case Case::malformed: return "malformed";
    case Case::duplicateKey: return "duplicateKey";
    case Case::excessiveNesting: return "excessiveNesting";
    }
    return "?";
}

std::string nested(const std::string& open, int count, const std::string& close = "") {
    std::string text;
    for (int i = 0; i < count; ++i) text += open;
    for (int i = 0; i < count; ++i) text += close;
    return text;
}

struct Example {
    std::string name;
    std::string document;
    Outcome expected;
    std::int64_t depth = 32;
};

TEST(StrictJSONValidatorTests, FollowsTheGrammarAndItsLimits) {
    const std::vector<Example> examples = {
        {"empty input", "", Case::malformed},
        {"only whitespace", " \t\r\n", Case::malformed},
        {"maximum 0", "{}", Case::malformed, 0},
        {"negative maximum", "1", Case::malformed, -1},
        {"lone number", "12.5e-3", std::nullopt},
        {"lone string", "\"text\"", std::nullopt},
        {"lone literal", "null", std::nullopt},
        {"whitespace around", " \t\r\n{}\n", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"empty array", "[]", std::nullopt},
        {"32 nested arrays", nested("[", 32, "]"), std::nullopt},
        {"33 nested arrays", nested("[", 33, "]"), Case::excessiveNesting},
        {"33 opening brackets then the end", nested("[", 33), Case::excessiveNesting},
        {"32 opening brackets then the end", nested("[", 32), Case::malformed},
        {"32 nested objects", nested("{\"a\":", 31) + "{}" + nested("}", 31), std::nullopt},
        {"33 nested objects", nested("{\"a\":", 32) + "{}" + nested("}", 32), Case::excessiveNesting},
        {"scalar at the deepest level", nested("[", 32) + "1" + nested("]", 32), std::nullopt},
        {"maximum 1 admits one level", "[1,{}]", Case::excessiveNesting, 1},
        {"maximum 1 admits a flat array", "[1,2]", std::nullopt, 1},
        {"repeated key", R"({"a":1,"a":2})", Case::duplicateKey},
        {"repeated key written with an escape", R"({"a":1,"\u0061":2})", Case::duplicateKey},
        {"repeated key, input cut after it", R"({"a":1,"a")", Case::duplicateKey},
        {"repeated key before a later grammar fault", R"({"a":1,"a":})", Case::duplicateKey},
        {"precomposed and decomposed key", "{\"\xC3\xA9\":1,\"e\xCC\x81\":2}", Case::duplicateKey},
        {"escaped decomposed key", "{\"\xC3\xA9\":1,\"e\\u0301\":2}", Case::duplicateKey},
        {"keys differing in case", R"({"a":1,"A":2})", std::nullopt},
        {"compatibility-equivalent keys differ", "{\"\xEF\xAC\x81\":1,\"fi\":2}", std::nullopt},
        {"same key in two objects", R"({"a":{"b":1},"c":{"b":2}})", std::nullopt},
        {"same key in sibling objects of an array", R"([{"a":1},{"a":1}])", std::nullopt},
        {"trailing comma in object", R"({"a":1,})", Case::malformed},
        {"trailing comma in array", "[1,]", Case::malformed},
        {"leading zero", "01", Case::malformed},
        {"leading zero after minus", "-01", Case::malformed},
        {"number ending in a point", "1.", Case::malformed},
        {"number ending in an exponent letter", "1e", Case::malformed},
        {"exponent sign without digits", "1e+", Case::malformed},
        {"leading plus", "+1", Case::malformed},
        {"leading point", ".5", Case::malformed},
        {"lone minus", "-", Case::malformed},
        {"literal cut short", "tru", Case::malformed},
        {"literal followed by a letter", "truex", Case::malformed},
        {"literal in other case", "True", Case::malformed},
        {"literal in array followed by a letter", "[nullx]", Case::malformed},
        {"minus zero", "-0", std::nullopt},
        {"zero with exponent", "0e10", std::nullopt},
        {"exponent with plus", "1E+2", std::nullopt},
        {"huge number", "1" + std::string(400, '0') + "e99999", std::nullopt},
        {"raw tab in string", "\"a\tb\"", Case::malformed},
        {"raw line feed in string", "\"a\nb\"", Case::malformed},
        {"escaped tab and line feed", R"("a\tb\nc")", std::nullopt},
        {"every simple escape", R"("\"\\\/\b\f\n\r\t")", std::nullopt},
        {"unknown escape letter", R"("\a")", Case::malformed},
        {"short unicode escape", R"("\u12")", Case::malformed},
        {"non-hex unicode escape", R"("\u12G4")", Case::malformed},
        {"backslash as last byte", "\"\\", Case::malformed},
        {"escaped lone high surrogate", R"("\uD800")", Case::malformed},
        {"escaped lone low surrogate", R"("\uDC00")", Case::malformed},
        {"high surrogate then a letter", R"("\uD800x")", Case::malformed},
        {"escaped surrogate pair", R"("\uD834\uDD1E")", std::nullopt},
        {"escaped NUL", R"("\u0000")", std::nullopt},
        {"raw DEL in string", "\"\x7F\"", std::nullopt},
        {"UTF-8 in string", "\"\xE6\x97\xA5\xE6\x9C\xAC\"", std::nullopt},
        {"invalid UTF-8 in string", "\"\xC3\x28\"", Case::malformed},
        {"invalid UTF-8 in key", "{\"\xFF\":1}", Case::malformed},
        {"non-ASCII byte outside a string", "[1,\xC3\xA9]", Case::malformed},
        {"unterminated string", "\"abc", Case::malformed},
        {"form feed between tokens", "[1,\f2]", Case::malformed},
        // clang-format off
        {"no-break space between tokens", "[1,\xC2\xA0" "2]", Case::malformed},
        // clang-format on
        {"second top-level value", "{} {}", Case::malformed},
        {"byte after the value", "1x", Case::malformed},
        {"NUL after the value", std::string("{}\0", 3), Case::malformed},
        {"key without quotation marks", "{a:1}", Case::malformed},
        {"missing colon", R"({"a" 1})", Case::malformed},
        {"missing value", R"({"a":})", Case::malformed},
        {"object cut after a comma", R"({"a":1,)", Case::malformed},
        {"object cut after its opening", "{", Case::malformed},
        {"array cut after its opening", "[", Case::malformed},
        {"array cut after a comma", "[1,", Case::malformed},
        {"missing separator", "[1 2]", Case::malformed},
        {"wrong closing bracket", "[1}", Case::malformed},
    };
    for (const auto& example : examples) {
        EXPECT_EQ(describe(outcome(example.document, example.depth)), describe(example.expected)) << example.name;
    }
}

TEST(StrictJSONValidatorTests, RecursionIsBoundedByTheLimitNotByTheInput) {
    // A hostile document far deeper than the limit is refused at the limit, not by the stack.
    EXPECT_EQ(outcome(nested("[", 1'000'000)), Case::excessiveNesting);
    EXPECT_EQ(outcome(nested("{\"k\":", 1'000'000)), Case::excessiveNesting);
}

// Every file of JSONTestSuite's test_parsing (https://github.com/nst/JSONTestSuite).
class JSONTestSuite : public ::testing::Test {
protected:
    static std::filesystem::path directory() {
        return test::sourceDirectory() / "Tests" / "TestData" / "JSONTestSuite" / "test_parsing";
    }
    static std::string contents(const std::filesystem::path& path) {
        std::ifstream stream(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
};

TEST_F(JSONTestSuite, AcceptsRefusesAndDecidesAsItsFileNamesSay) {
    ASSERT_TRUE(std::filesystem::is_directory(directory())) << directory();
    const std::set<std::string> duplicateKeyFiles = {
        "y_object_duplicated_key.json",
        "y_object_duplicated_key_and_value.json",
    };
    // Implementation-defined files: what this validator does with each.
    const std::map<std::string, Outcome> implementationDefined = {
        {"i_number_double_huge_neg_exp.json", std::nullopt},
        {"i_number_huge_exp.json", std::nullopt},
        {"i_number_neg_int_huge_exp.json", std::nullopt},
        {"i_number_pos_double_huge_exp.json", std::nullopt},
        {"i_number_real_neg_overflow.json", std::nullopt},
        {"i_number_real_pos_overflow.json", std::nullopt},
        {"i_number_real_underflow.json", std::nullopt},
        {"i_number_too_big_neg_int.json", std::nullopt},
        {"i_number_too_big_pos_int.json", std::nullopt},
        {"i_number_very_big_negative_int.json", std::nullopt},
        {"i_object_key_lone_2nd_surrogate.json", Case::malformed},
        {"i_string_1st_surrogate_but_2nd_missing.json", Case::malformed},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", Case::malformed},
        {"i_string_UTF-16LE_with_BOM.json", Case::malformed},
        {"i_string_UTF-8_invalid_sequence.json", Case::malformed},
        {"i_string_UTF8_surrogate_U+D800.json", Case::malformed},
        {"i_string_incomplete_surrogate_and_escape_valid.json", Case::malformed},
        {"i_string_incomplete_surrogate_pair.json", Case::malformed},
        {"i_string_incomplete_surrogates_escape_valid.json", Case::malformed},
        {"i_string_invalid_lonely_surrogate.json", Case::malformed},
        {"i_string_invalid_surrogate.json", Case::malformed},
        {"i_string_invalid_utf-8.json", Case::malformed},
        {"i_string_inverted_surrogates_U+1D11E.json", Case::malformed},
        {"i_string_iso_latin_1.json", Case::malformed},
        {"i_string_lone_second_surrogate.json", Case::malformed},
        {"i_string_lone_utf8_continuation_byte.json", Case::malformed},
        {"i_string_not_in_unicode_range.json", Case::malformed},
        {"i_string_overlong_sequence_2_bytes.json", Case::malformed},
        {"i_string_overlong_sequence_6_bytes.json", Case::malformed},
        {"i_string_overlong_sequence_6_bytes_null.json", Case::malformed},
        {"i_string_truncated-utf-8.json", Case::malformed},
        {"i_string_utf16BE_no_BOM.json", Case::malformed},
        {"i_string_utf16LE_no_BOM.json", Case::malformed},
        {"i_structure_500_nested_arrays.json", Case::excessiveNesting},
        {"i_structure_UTF-8_BOM_empty_object.json", Case::malformed},
    };

    int files = 0, accepted = 0, refused = 0, decided = 0;
    std::set<std::string> implementationDefinedSeen;
    for (const auto& entry : std::filesystem::directory_iterator(directory())) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json") continue;
        ++files;
        const Outcome result = outcome(contents(entry.path()));
        switch (name[0]) {
        case 'y':
            ++accepted;
            if (duplicateKeyFiles.contains(name)) {
                EXPECT_EQ(describe(result), "duplicateKey") << name;
            } else {
                EXPECT_EQ(describe(result), "accepted") << name;
            }
            break;
        case 'n':
            ++refused;
            EXPECT_NE(describe(result), "accepted") << name;
            break;
        case 'i': {
            ++decided;
            const auto expected = implementationDefined.find(name);
            ASSERT_NE(expected, implementationDefined.end()) << "no expectation for " << name;
            EXPECT_EQ(describe(result), describe(expected->second)) << name;
            implementationDefinedSeen.insert(name);
            break;
        }
        default: ADD_FAILURE() << "unexpected file " << name;
        }
    }
    EXPECT_EQ(files, 318);
    EXPECT_EQ(accepted, 95);
    EXPECT_EQ(refused, 188);
    EXPECT_EQ(decided, 35);
    EXPECT_EQ(implementationDefinedSeen.size(), implementationDefined.size());
}

}  // namespace
}  // namespace nz
