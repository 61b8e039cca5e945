/*
 * Checks that credential contents come out as compact JSON with keys sorted and slashes escaped,
 * that an empty map gives {}, and that a value that is not UTF-8 gives no contents.
 */
#include <gtest/gtest.h>

#include "Runtime/RuntimeCredentialFile.hpp"

namespace nz {
namespace {

TEST(RuntimeCredentialFileTests, ContentsAreSortedCompactJSONWithEscapedSlashes) {
    EXPECT_EQ(RuntimeCredentialFile::contents({}), "{}");
    EXPECT_EQ(RuntimeCredentialFile::contents({{"GITHUB_TOKEN", "ghp_a/b\"c"}, {"GH_TOKEN", "x"}}),
              R"({"GH_TOKEN":"x","GITHUB_TOKEN":"ghp_a\/b\"c"})");
    EXPECT_EQ(RuntimeCredentialFile::contents({{"GITHUB_TOKEN", "\xff"}}), std::nullopt) << "not UTF-8";
}

}  // namespace
}  // namespace nz
