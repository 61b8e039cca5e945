/*
 * Checks the generators and validators in RuntimeNames. Fresh container names, ownership tokens
 * and bootstrap identifiers have a fixed length and alphabet and pass their own checks. Each check
 * has an exact upper length bound and rejects empty or uppercase input.
 */
#include <string>

#include <gtest/gtest.h>

#include "Runtime/RuntimeNames.hpp"

namespace nz {
namespace {

TEST(RuntimeNamesTests, DrawFreshNamesOfTheRightForm) {
    const auto isLowerHex = [](const std::string& text) {
        return text.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    const auto name = RuntimeNames::makeContainerName();
    // The name is 35 characters: the 11-character prefix followed by 24 lowercase hex digits.
    EXPECT_EQ(name.size(), 35u);
    EXPECT_TRUE(name.starts_with("nuvra-code-"));
    EXPECT_TRUE(isLowerHex(name.substr(11)));
    EXPECT_TRUE(RuntimeNames::isSafeContainerIdentifier(name));

    const auto token = RuntimeNames::makeOwnershipToken();
    // The token is 36 characters of lowercase hex digits and hyphens.
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_TRUE(RuntimeNames::isSafeOwnershipToken(token));

    const auto identifier = RuntimeNames::makeBootstrapIdentifier();
    EXPECT_EQ(identifier.size(), 32u);
    EXPECT_TRUE(isLowerHex(identifier));
    EXPECT_TRUE(RuntimeNames::isSafeBootstrapIdentifier(identifier));

    // A second draw differs from the first, so the values are not fixed.
    EXPECT_NE(RuntimeNames::makeContainerName(), name);
    EXPECT_NE(RuntimeNames::makeOwnershipToken(), token);
    EXPECT_NE(RuntimeNames::makeBootstrapIdentifier(), identifier);
}

TEST(RuntimeNamesTests, NameChecks) {
    EXPECT_TRUE(RuntimeNames::isSafeBootstrapFileName("runtime-token-0123456789abcdef0123456789abcdef.txt"));
    // A dot is accepted after another character, but a lone dot is not.
    EXPECT_TRUE(RuntimeNames::isSafeBootstrapFileName("a."));
    EXPECT_FALSE(RuntimeNames::isSafeBootstrapFileName("."));
    EXPECT_FALSE(RuntimeNames::isSafeBootstrapFileName(""));
    EXPECT_FALSE(RuntimeNames::isSafeContainerIdentifier("name\n"));
    EXPECT_FALSE(RuntimeNames::isSafeOwnershipToken(std::string("a\0b", 3)));
    // A lone hyphen passes the ownership token check.
    EXPECT_TRUE(RuntimeNames::isSafeOwnershipToken("-"));
}

TEST(RuntimeNamesTests, LengthBoundsOfEveryCheck) {
    struct Case {
        bool (*check)(std::string_view);
        std::size_t longest;
    };
    // Each check accepts a run of lowercase letters exactly at its longest length and refuses one
    // more: 63, 64, 96 and 64 respectively.
    for (const auto& [check, longest] :
         {Case{RuntimeNames::isSafeContainerIdentifier, 63}, Case{RuntimeNames::isSafeOwnershipToken, 64},
          Case{RuntimeNames::isSafeBootstrapFileName, 96}, Case{RuntimeNames::isSafeBootstrapIdentifier, 64}}) {
        SCOPED_TRACE(longest);
        EXPECT_TRUE(check(std::string(longest, 'a')));
        EXPECT_FALSE(check(std::string(longest + 1, 'a')));
        EXPECT_FALSE(check(""));
        // A single uppercase letter fails every check.
        EXPECT_FALSE(check("A"));
    }
    // Bootstrap identifiers are digits and letters only.
    EXPECT_FALSE(RuntimeNames::isSafeBootstrapIdentifier("a-b"));
    EXPECT_FALSE(RuntimeNames::isSafeBootstrapIdentifier("a.b"));
}

}  // namespace
}  // namespace nz
