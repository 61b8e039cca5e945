#include "Updates/StrictHTTPSURL.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nz {
namespace {

TEST(StrictHTTPSURLTests, AcceptsOnlyPlainHTTPSAddressesWrittenAsTheyParse) {
    const std::string base = "https://updates.example.com:8443/stable/update.json?channel=stable&x=";
    const std::string longest = base + std::string(2048 - base.size(), 'a');
    ASSERT_EQ(longest.size(), 2048u);

    const std::vector<std::string> accepted = {
        "https://updates.example.com/manifest.json",
        "https://updates.example.com",
        "https://127.0.0.1:8443/u?x=1",
        "https://[::1]:8443/",
        "https://updates.example.com/a%20b",
        longest,
    };
    for (const auto& text : accepted) {
        const auto url = validHTTPSURL(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->absoluteString(), text);
    }

    const std::vector<std::string> refused = {
        // clang-format off
        "",
        longest + "a",                                    // 2,049 bytes
        "http://updates.example.com/manifest.json",
        "HTTPS://updates.example.com/manifest.json",      // scheme in upper case
        "Https://updates.example.com/",
        "ftp://updates.example.com/",
        "https://user@updates.example.com/",
        "https://user:secret@updates.example.com/",
        "https://@updates.example.com/",
        "https://updates.example.com/#fragment",
        "https://updates.example.com/#",
        "https://updates.example.com/a b",
        "https://updates.example.com\\manifest.json",
        "https://updates.example.com/\\",
        "https://updates.example.com/\t",
        "https://updates.example.com/\x7F",
        "https://updates.example.com/\n",
        "https://b\xC3\xBC" "cher.example/",                // non-ASCII
        "https:///manifest.json",                         // no host
        "https://:8443/",
        "https:updates.example.com",
        "https://updates.example.com:/",                  // empty port
        "https://updates.example.com:99999/",
        "https://updates.example.com/%zz",
        "/relative/path",
        "updates.example.com/manifest.json",
        // clang-format on
    };
    for (const auto& text : refused) EXPECT_FALSE(validHTTPSURL(text).has_value()) << text;
}

}  // namespace
}  // namespace nz
