#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nz {

// A parsed RFC 3986 URI reference, Foundation-URL style. Components are kept as written
// (percent-encoded); path() of a file URL is decoded. No normalisation happens unless asked for.
class URL {
public:
    // The empty reference "" (a placeholder for members filled in later).
    URL() = default;
    // Parses an absolute URI or a relative reference (RFC 3986). Returns nothing for text
    // that is not a URI reference (spaces, bad percent escapes, bad port, ...).
    static std::optional<URL> parse(std::string_view text);
    // "file://" URL for a file-system path, percent-encoding what a path cannot hold. A relative
    // path is taken from the current directory, as Foundation does. isDirectory adds the
    // trailing "/" as Foundation's fileURL(isDirectory: true) does.
    static URL fileURL(std::string_view path, bool isDirectory = false);

    const std::string& absoluteString() const { return text_; }
    std::optional<std::string> scheme() const;  // as written
    std::optional<std::string> host() const;    // IPv6 literal without its brackets; not lower-cased
    std::optional<int> port() const;
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    std::string percentEncodedPath() const;  // as written
    std::string path() const;                // percent-decoded; "/" kept only for the root
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;
    bool isFileURL() const;
    bool hasDirectoryPath() const;  // path ends with "/"

    // Removes "." and ".." segments (RFC 3986 section 5.2.4), keeps a trailing "/".
    URL standardized() const;
    // Last path segment, decoded; "/" for the root, "" when there is no path.
    std::string lastPathComponent() const;
    // Appends one component (percent-encoding what a path segment cannot hold); isDirectory
    // adds a trailing "/".
    URL appendingPathComponent(std::string_view component, bool isDirectory = false) const;
    URL deletingLastPathComponent() const;

    bool operator==(const URL& other) const { return text_ == other.text_; }

private:
    struct Parts {
        std::optional<std::string> scheme;
        std::optional<std::string> authority;
        std::optional<std::string> userInfo;
        std::optional<std::string> host;  // as written, brackets included
        std::optional<std::string> port;
        std::string path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    explicit URL(Parts parts);
    static std::string compose(const Parts& parts);

    Parts parts_;
    std::string text_;
};

}  // namespace nz

template <>
struct std::hash<nz::URL> {
    std::size_t operator()(const nz::URL& url) const noexcept { return std::hash<std::string>{}(url.absoluteString()); }
};
