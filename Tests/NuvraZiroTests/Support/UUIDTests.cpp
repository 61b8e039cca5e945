/*
 * Generates a thousand UUID strings and checks that each is 36 characters of upper-case hex in the
 * version-4, variant-10 layout, and that no two of them repeat.
 */
#include "Support/UUID.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

TEST(UUIDTests, VersionFourUpperCaseText) {
    // Version nibble 4; variant bits 10 (8, 9, A or B).
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto text = nz::makeUUIDString();
        ASSERT_EQ(text.size(), 36u);
        ASSERT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}
