/*
 * Tests for AppleContainerSemanticVersion and the supported-version check. `parse` must accept a
 * whole string that holds exactly one three-part number, and `first` must pull the first such
 * number out of free text. Versions must order by major, then minor, then patch.
 * `requireSupported` must admit only versions from 1.2.0 up to, but not including, 2.0.0. The
 * `parse` and `first` tests are tables of `ParseCase` rows checked one by one, with the input text
 * streamed into any failure so the failing row can be seen.
 */
#include "Runtime/Container/AppleContainerSemanticVersion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"

using nz::AppleContainerRuntimeError;
using nz::AppleContainerRuntimeValidation;
using nz::AppleContainerSemanticVersion;

namespace {

// One table row: the input text and the version it should yield, where `nullopt` means the input
// must be rejected.
struct ParseCase {
    std::string text;
    std::optional<AppleContainerSemanticVersion> expected;
};

}  // namespace

TEST(AppleContainerSemanticVersionTests, ParseTable) {
    // Surrounding whitespace is trimmed, including U+3000 and a trailing newline, but a space
    // inside the number is not. Each part may carry one leading "+" but not two.
    // 9223372036854775807, the largest signed 64-bit value, is accepted, while one more overflows
    // and is rejected. A full-width digit is not taken as a digit.
    const std::vector<ParseCase> cases{
        {"1.2.3", AppleContainerSemanticVersion{1, 2, 3}},
        {"  1.2.3\n", AppleContainerSemanticVersion{1, 2, 3}},
        {"\u30001.2.3\u3000", AppleContainerSemanticVersion{1, 2, 3}},
        {"1.2.3-rc.1", AppleContainerSemanticVersion{1, 2, 3}},
        {"+1.+2.+3", AppleContainerSemanticVersion{1, 2, 3}},
        {"0.0.0", AppleContainerSemanticVersion{0, 0, 0}},
        {"10.20.9223372036854775807", AppleContainerSemanticVersion{10, 20, 9223372036854775807}},
        // An empty piece before the first "-" does not use up the one split.
        {"-1.2.3", AppleContainerSemanticVersion{1, 2, 3}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2.9223372036854775808", std::nullopt},
        {"1.2.3 ", AppleContainerSemanticVersion{1, 2, 3}},
        {"1. 2.3", std::nullopt},
        {"1.2.++3", std::nullopt},
        {"1.2.\uff13", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
    };
    // Streaming the text into the failure message tells which row failed, since all rows share one
    // test.
    for (const auto& testCase : cases) {
        EXPECT_EQ(AppleContainerSemanticVersion::parse(testCase.text), testCase.expected) << testCase.text;
    }
}

// Letters and other non-number text do not block a match ("v1.4.2", "apiserver1.2.0"). A two-part
// number such as "26.0" is skipped rather than taken, so text with only two-part numbers yields
// `nullopt`.
TEST(AppleContainerSemanticVersionTests, FirstFindsTheFirstThreePartNumber) {
    const std::vector<ParseCase> cases{
        {"container-apiserver version 1.3.0 (build: release, commit: 3f1c2a)", AppleContainerSemanticVersion{1, 3, 0}},
        {"build 26.0 version 1.3.0", AppleContainerSemanticVersion{1, 3, 0}},
        {"v1.4.2", AppleContainerSemanticVersion{1, 4, 2}},
        {"apiserver1.2.0", AppleContainerSemanticVersion{1, 2, 0}},
        {"no version here", std::nullopt},
        {"26.0 and 1.2", std::nullopt},
        {"", std::nullopt},
        // A "-" cuts tokens, so a pre-release suffix stays apart.
        {"1.2.3-rc.1", AppleContainerSemanticVersion{1, 2, 3}},
        // A full-width digit is numeric and joins the token, which then does not parse.
        {"1.2.\uff13 then 1.5.0", AppleContainerSemanticVersion{1, 5, 0}},
        // A combining mark belongs to the digit's character and spoils that token.
        {"1.2.3\u0301 then 1.6.0", AppleContainerSemanticVersion{1, 6, 0}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(AppleContainerSemanticVersion::first(testCase.text), testCase.expected) << testCase.text;
    }
}

// 1.9.9 < 1.10.0 shows that parts are compared as numbers, not as text; `text()` joins the three
// parts with dots.
TEST(AppleContainerSemanticVersionTests, OrderingIsMajorThenMinorThenPatch) {
    EXPECT_LT((AppleContainerSemanticVersion{1, 9, 9}), (AppleContainerSemanticVersion{1, 10, 0}));
    EXPECT_LT((AppleContainerSemanticVersion{1, 2, 0}), (AppleContainerSemanticVersion{2, 0, 0}));
    EXPECT_LT((AppleContainerSemanticVersion{1, 2, 3}), (AppleContainerSemanticVersion{1, 2, 4}));
    EXPECT_EQ((AppleContainerSemanticVersion{1, 2, 3}).text(), "1.2.3");
}

TEST(AppleContainerSemanticVersionTests, SupportedRangeIsFrom120BelowTwo) {
    for (const auto version : {AppleContainerSemanticVersion{1, 2, 0}, AppleContainerSemanticVersion{1, 10, 3}}) {
        EXPECT_NO_THROW(AppleContainerRuntimeValidation::requireSupported(version)) << version.text();
    }
    for (const auto version : {AppleContainerSemanticVersion{1, 1, 9}, AppleContainerSemanticVersion{0, 9, 9},
                               AppleContainerSemanticVersion{2, 0, 0}}) {
        try {
            AppleContainerRuntimeValidation::requireSupported(version);
            // Reached only when `requireSupported` returned normally, which counts as a failure
            // for a version outside the range.
            ADD_FAILURE() << version.text() << " was accepted";
        } catch (const AppleContainerRuntimeError& error) {
            EXPECT_EQ(error, AppleContainerRuntimeError::unsupportedVersion(version.text(), ">=1.2.0, <2.0.0"));
        }
    }
    // Checks the user-facing wording built from the version and the range.
    try {
        AppleContainerRuntimeValidation::requireSupported({2, 0, 0});
    } catch (const AppleContainerRuntimeError& error) {
        EXPECT_EQ(error.description(),
                  "Apple container 2.0.0 is unsupported. Install a compatible >=1.2.0, <2.0.0 release.");
    }
}
