#include "Support/URL.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

using nz::URL;

namespace {

struct ParsedCase {
    std::string text;
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    std::string percentEncodedPath;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

}  // namespace

TEST(URLTests, ParsesComponentsAsWritten) {
    const ParsedCase cases[] = {
        {"http://127.0.0.1:8080/health", "http", "127.0.0.1", 8080, "/health", {}, {}},
        {"https://LocalHost/a%20b?x=1&y=%2F#frag", "https", "LocalHost", {}, "/a%20b", "x=1&y=%2F", "frag"},
        {"http://[::1]:4999/", "http", "::1", 4999, "/", {}, {}},
        {"http://[fe80::1%25eth0]/", "http", "fe80::1%25eth0", {}, "/", {}, {}},
        {"http://host:/p", "http", "host", {}, "/p", {}, {}},
        {"http://host", "http", "host", {}, "", {}, {}},
        {"http://host?q", "http", "host", {}, "", "q", {}},
        {"file:///tmp/a%20b/", "file", {}, {}, "/tmp/a%20b/", {}, {}},
        {"mailto:someone@example.com", "mailto", {}, {}, "someone@example.com", {}, {}},
        {"urn:ietf:params:oauth", "urn", {}, {}, "ietf:params:oauth", {}, {}},
        {"/codex/device/?a=b", {}, {}, {}, "/codex/device/", "a=b", {}},
        {"relative/path", {}, {}, {}, "relative/path", {}, {}},
        {"//host:1/x", {}, "host", 1, "/x", {}, {}},
        {"#only-fragment", {}, {}, {}, "", {}, "only-fragment"},
        {"http://h/?a?b/c#d?/", "http", "h", {}, "/", "a?b/c", "d?/"},
        {"http://h:65535/", "http", "h", 65535, "/", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = URL::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->percentEncodedPath(), c.percentEncodedPath);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
    }
}

TEST(URLTests, RefusesTextThatIsNotAURIReference) {
    const std::string cases[] = {
        "",
        "http://host/a b",
        " http://host/",
        "http://host/\n",
        "http://host/%",
        "http://host/%2",
        "http://host/%zz",
        "http://host:port/",
        "http://host:65536/",
        "http://host:123456/",
        "http://a:1:2/",
        "http://[::1/",
        "http://[not-ipv6]/",
        "http://[::1]x/",
        "http://ho^st/",
        "http://host/[x]",
        "http://host/a#b#c",
        "http://host/caf\xC3\xA9",
        "1http://host/",
        ":no-scheme",
        "a:b/c:d e",
        "http://host/\"quoted\"",
        "http://host/a\\b",
        "http://user@name@host/",
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(URL::parse(text).has_value()) << text;
    }
}

TEST(URLTests, UserAndPasswordAreDecoded) {
    const auto url = URL::parse("https://us%40er:p%3Ass@host/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->user(), "us@er");
    EXPECT_EQ(url->password(), "p:ss");
    EXPECT_EQ(url->host(), "host");
    EXPECT_EQ(URL::parse("https://host/")->user(), std::nullopt);
}

TEST(URLTests, PathIsDecodedWithoutTrailingSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"file:///tmp/a%20b/", "/tmp/a b"},
        {"file:///", "/"},
        {"http://host", ""},
        {"http://host/x/y", "/x/y"},
        {"http://host/%E6%97%A5%E6%9C%AC", "/\xE6\x97\xA5\xE6\x9C\xAC"},
        {"a/b/", "a/b"},
    };
    for (const auto& [text, path] : cases) {
        EXPECT_EQ(URL::parse(text)->path(), path) << text;
    }
}

TEST(URLTests, StandardizedRemovesDotSegmentsAndKeepsTrailingSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"file:///a/b/../c", "file:///a/c"},
        {"file:///a/./b/.", "file:///a/b/"},
        {"file:///a/b/..", "file:///a/"},
        {"file:///a/b/../", "file:///a/"},
        {"file:///../../a", "file:///a"},
        {"file:///a/b/", "file:///a/b/"},
        {"http://h/a/b/c/./../../g?q#f", "http://h/a/g?q#f"},
        {"http://h", "http://h"},
        {"file:///a//b/../c", "file:///a//c"},
        {"file:///a/.hidden/..x", "file:///a/.hidden/..x"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(URL::parse(text)->standardized().absoluteString(), expected) << text;
    }
}

TEST(URLTests, LastPathComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"file:///tmp/a%20b", "a b"},
        {"file:///tmp/dir/", "dir"},
        {"file:///tmp/dir//", "dir"},
        {"file:///", "/"},
        {"http://host", ""},
        {"http://host/x?y=/z", "x"},
        {"name", "name"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(URL::parse(text)->lastPathComponent(), expected) << text;
    }
}

TEST(URLTests, AppendingPathComponentEncodesWhatAPathCannotHold) {
    struct Case {
        std::string base;
        std::string component;
        bool isDirectory;
        std::string expected;
    };
    const Case cases[] = {
        {"file:///tmp", "a", false, "file:///tmp/a"},
        {"file:///tmp/", "a", false, "file:///tmp/a"},
        {"file:///tmp/", "Onboarding", true, "file:///tmp/Onboarding/"},
        {"file:///tmp/", "a b?#%", false, "file:///tmp/a%20b%3F%23%25"},
        {"file:///tmp/", "x/y", false, "file:///tmp/x/y"},
        {"http://127.0.0.1:9", "health", false, "http://127.0.0.1:9/health"},
        {"http://h/base/?q=1", "health", false, "http://h/base/health?q=1"},
        {"file:///tmp/", "\xE6\x97\xA5", false, "file:///tmp/%E6%97%A5"},
        {"a", "b:c", false, "a/b:c"},
    };
    for (const auto& c : cases) {
        const auto appended = URL::parse(c.base)->appendingPathComponent(c.component, c.isDirectory);
        EXPECT_EQ(appended.absoluteString(), c.expected) << c.base << " + " << c.component;
        EXPECT_EQ(URL::parse(appended.absoluteString()), appended) << "reparses";
    }
    const auto relative = URL::parse("?q")->appendingPathComponent("a:b");
    EXPECT_EQ(relative.absoluteString(), "a%3Ab?q");
    EXPECT_EQ(URL::parse("file:///tmp/")->appendingPathComponent("a b").lastPathComponent(), "a b");
}

TEST(URLTests, DeletingLastPathComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"file:///a/b", "file:///a/"},
        {"file:///a/b/", "file:///a/"},
        {"file:///a", "file:///"},
        {"file:///", "file:///"},
        {"http://h", "http://h"},
        {"http://h/a/b?q", "http://h/a/?q"},
        {"a", "./"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(URL::parse(text)->deletingLastPathComponent().absoluteString(), expected) << text;
    }
}

TEST(URLTests, FileURLsEncodeThePath) {
    struct Case {
        std::string path;
        bool isDirectory;
        std::string expected;
    };
    const Case cases[] = {
        {"/tmp/x", false, "file:///tmp/x"},
        {"/tmp/x", true, "file:///tmp/x/"},
        {"/tmp/x/", true, "file:///tmp/x/"},
        {"/", true, "file:///"},
        {"/tmp/a b/100%/#?[]", false, "file:///tmp/a%20b/100%25/%23%3F%5B%5D"},
        {"/home/\xE6\x97\xA5\xE6\x9C\xAC", false, "file:///home/%E6%97%A5%E6%9C%AC"},
    };
    for (const auto& c : cases) {
        const auto url = URL::fileURL(c.path, c.isDirectory);
        EXPECT_EQ(url.absoluteString(), c.expected) << c.path;
        EXPECT_TRUE(url.isFileURL());
        EXPECT_EQ(url.host(), std::nullopt);
        EXPECT_EQ(URL::parse(url.absoluteString()), url) << "reparses";
    }
    EXPECT_EQ(URL::fileURL("/tmp/a b/").path(), "/tmp/a b");
    EXPECT_TRUE(URL::fileURL("/tmp/x", true).hasDirectoryPath());
    EXPECT_FALSE(URL::fileURL("/tmp/x").hasDirectoryPath());
}

TEST(URLTests, RelativeFileURLStartsAtTheCurrentDirectory) {
    const auto cwd = std::filesystem::current_path().string();
    EXPECT_EQ(URL::fileURL("child").path(), cwd + "/child");
}

TEST(URLTests, SchemeChecksAndEquality) {
    EXPECT_TRUE(URL::parse("FILE:///x")->isFileURL());
    EXPECT_FALSE(URL::parse("http://h/")->isFileURL());
    EXPECT_FALSE(URL::parse("/x")->isFileURL());
    // Equality is by text: no normalisation.
    EXPECT_EQ(URL::parse("http://h/a"), URL::parse("http://h/a"));
    EXPECT_NE(URL::parse("http://h/a"), URL::parse("HTTP://h/a"));
    EXPECT_NE(URL::parse("http://h/a"), URL::parse("http://h/a/"));
    std::unordered_set<URL> set{*URL::parse("http://h/a"), *URL::parse("http://h/a")};
    EXPECT_EQ(set.size(), 1u);
}
