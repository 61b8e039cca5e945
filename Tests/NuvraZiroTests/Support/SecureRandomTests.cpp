#include "Support/SecureRandom.hpp"

#include <gtest/gtest.h>

TEST(SecureRandomTests, GivesTheAskedNumberOfFreshBytes) {
    EXPECT_TRUE(nz::secureRandomBytes(0).empty());
    const auto first = nz::secureRandomBytes(32);
    const auto second = nz::secureRandomBytes(32);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(first, second);
    EXPECT_EQ(nz::secureRandomBytes(100'000).size(), 100'000u);
}
