/*
 * Parses and builds RFC 3986 URI references, kept as separate parts plus the text composed from
 * them. parse splits off the fragment, then the query, the scheme and an authority after "//". It
 * checks each piece against its allowed characters and well-formed percent escapes, and refuses
 * the whole text on any failure. The constructor recomposes the text from scheme, authority, path,
 * query and fragment only, so host, port and user info are parsed copies of the authority.
 * Accessors decode on read; path operations edit the still-encoded path and build a new URL.
 */
#include "Support/URL.hpp"

#include <arpa/inet.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace nz {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
    }
}
bool isPChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Expects a character that passed isHexDigit; anything else falls through to the upper-case
// formula.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Every character is allowed by `allowed` or starts a well-formed percent escape.
template <typename Allowed>
bool isEncodedRun(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text, so a trailing "%" or "%4" fails; after a good
            // escape the loop skips past them. Empty text passes.
            if (i + 2 >= text.size()) return false;
            if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is copied as it stands. Escapes may decode to any
        // byte, "/" included, so "%2F" becomes "/".
        if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Percent-encodes every byte a path may not hold as it is ("%" included, so the text is taken
// literally); "/" stays a separator.
std::string percentEncodedPathText(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Each other byte becomes an upper-case escape, "%" and non-ASCII bytes included: a space
        // gives "%20" and "%" gives "%25".
        if (isPChar(c) || c == '/') {
            out.push_back(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xF]);
        }
    }
    return out;
}

bool isValidIPLiteral(std::string_view inner) {
    if (inner.empty()) return false;
    if (inner.front() == 'v' || inner.front() == 'V') {
        // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        std::size_t i = 1;
        while (i < inner.size() && isHexDigit(inner[i])) ++i;
        // i == 1 means no hex digit followed the "v"; the digits must be ended by "." with at
        // least one character after it.
        if (i == 1 || i >= inner.size() || inner[i] != '.') return false;
        const auto rest = inner.substr(i + 1);
        if (rest.empty()) return false;
        for (const char c : rest) {
            if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
        }
        return true;
    }
    // IPv6address, optionally with an RFC 6874 zone ("%25" followed by the zone name).
    std::string_view address = inner;
    if (const auto zone = inner.find('%'); zone != std::string_view::npos) {
        address = inner.substr(0, zone);
        const auto zoneText = inner.substr(zone);
        // The zone starts at the first "%", which must be the escaped "%25" followed by at least
        // one character; "%25" alone is refused.
        if (zoneText.size() <= 3 || zoneText.substr(0, 3) != "%25") return false;
        if (!isEncodedRun(zoneText.substr(3), isUnreserved)) return false;
    }
    const std::string addressText(address);
    in6_addr parsed{};
    // inet_pton decides the address part, so the form with a dotted IPv4 tail is accepted along
    // with plain hex groups.
    return ::inet_pton(AF_INET6, addressText.c_str(), &parsed) == 1;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    // Rules are tried in the standard's order on the remaining input. For "/a/b/../c/./d": "/a"
    // and "/b" move to out, "/../" drops "/b" from out, and "/./" shrinks to "/", giving "/a/c/d".
    std::string in(input);
    std::string out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in == "/.." ? std::string("/") : in.substr(3);
            // Removes out's last segment together with its leading slash; with no slash, out
            // empties.
            const auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // Moves one segment, with its leading "/" if any, up to the next "/".
            const auto next = in.find('/', in.front() == '/' ? 1 : 0);
            const auto length = next == std::string::npos ? in.size() : next;
            out.append(in, 0, length);
            in.erase(0, length);
        }
    }
    return out;
}

}  // namespace

URL::URL(Parts parts) : parts_(std::move(parts)), text_(compose(parts_)) {}

std::string URL::compose(const Parts& parts) {
    std::string text;
    if (parts.scheme) text += *parts.scheme + ":";
    if (parts.authority) text += "//" + *parts.authority;
    text += parts.path;
    if (parts.query) text += "?" + *parts.query;
    if (parts.fragment) text += "#" + *parts.fragment;
    return text;
}

std::optional<URL> URL::parse(std::string_view text) {
    // Foundation gives no URL for empty text.
    if (text.empty()) return std::nullopt;
    Parts parts;
    std::string_view rest = text;

    // The first "#" ends everything before it, so a "?" after it belongs to the fragment; the
    // first "?" then ends the path.
    if (const auto fragmentStart = rest.find('#'); fragmentStart != std::string_view::npos) {
        const auto fragment = rest.substr(fragmentStart + 1);
        if (!isEncodedRun(fragment, [](char c) { return isPChar(c) || c == '/' || c == '?'; })) return std::nullopt;
        parts.fragment = std::string(fragment);
        rest = rest.substr(0, fragmentStart);
    }
    if (const auto queryStart = rest.find('?'); queryStart != std::string_view::npos) {
        const auto query = rest.substr(queryStart + 1);
        if (!isEncodedRun(query, [](char c) { return isPChar(c) || c == '/' || c == '?'; })) return std::nullopt;
        parts.query = std::string(query);
        rest = rest.substr(0, queryStart);
    }

    // A scheme is a run of scheme characters, starting with a letter, ended by ":" before any "/".
    if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/')) {
        // With no "/" at all, find gives npos and any colon qualifies, so "a:b" has scheme "a";
        // ":x" gives an empty scheme and is refused.
        const auto scheme = rest.substr(0, colon);
        if (scheme.empty() || !isAlpha(scheme.front())) return std::nullopt;
        for (const char c : scheme) {
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        }
        parts.scheme = std::string(scheme);
        rest = rest.substr(colon + 1);
    }

    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        // The authority runs to the first "/" or to the end, so the path then starts with that "/"
        // or is empty.
        const auto authorityEnd = rest.find('/');
        const auto authority = rest.substr(0, authorityEnd);
        rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
        parts.authority = std::string(authority);

        std::string_view hostAndPort = authority;
        // User info is everything before the first "@" and may hold ":" between user and password.
        if (const auto at = authority.find('@'); at != std::string_view::npos) {
            const auto userInfo = authority.substr(0, at);
            if (!isEncodedRun(userInfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
                return std::nullopt;
            }
            parts.userInfo = std::string(userInfo);
            hostAndPort = authority.substr(at + 1);
        }
        std::string_view host = hostAndPort;
        std::optional<std::string_view> port;
        if (!hostAndPort.empty() && hostAndPort.front() == '[') {
            const auto close = hostAndPort.find(']');
            // Brackets hold an IP literal; the stored host keeps its brackets, and only ":" and a
            // port may follow the "]".
            if (close == std::string_view::npos || !isValidIPLiteral(hostAndPort.substr(1, close - 1)))
                return std::nullopt;
            host = hostAndPort.substr(0, close + 1);
            const auto after = hostAndPort.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else {
            if (const auto colon = hostAndPort.find(':'); colon != std::string_view::npos) {
                host = hostAndPort.substr(0, colon);
                port = hostAndPort.substr(colon + 1);
            }
            if (!isEncodedRun(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return std::nullopt;
        }
        parts.host = std::string(host);
        if (port) {
            // Digits only; a value that cannot be a TCP port is refused rather than wrapped.
            if (port->size() > 5) return std::nullopt;
            // At most five digits keeps stoi in range; "70000" is still refused. An empty port is
            // stored, and port() then reports none.
            for (const char c : *port) {
                if (!isDigit(c)) return std::nullopt;
            }
            if (!port->empty() && std::stoi(std::string(*port)) > 65535) return std::nullopt;
            parts.port = std::string(*port);
        }
    }

    if (!isEncodedRun(rest, [](char c) { return isPChar(c) || c == '/'; })) return std::nullopt;
    if (parts.authority && !rest.empty() && rest.front() != '/') return std::nullopt;
    if (!parts.scheme && !parts.authority) {
        // A relative path's first segment cannot hold ":" (it would read as a scheme).
        const auto firstSegment = rest.substr(0, rest.find('/'));
        if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
    }
    parts.path = std::string(rest);
    return URL(std::move(parts));
}

URL URL::fileURL(std::string_view path, bool isDirectory) {
    std::string absolute(path);
    // An empty path counts as relative and resolves against the current directory; when that
    // cannot be read, the root is used.
    if (absolute.empty() || absolute.front() != '/') {
        // As Foundation does, a relative path is taken from the current directory.
        std::error_code error;
        auto current = std::filesystem::current_path(error);
        absolute = ((error ? std::filesystem::path("/") : current) / std::filesystem::path(std::string(path))).string();
    }
    if (isDirectory && absolute.back() != '/') absolute.push_back('/');
    Parts parts;
    parts.scheme = "file";
    parts.authority = "";
    parts.host = "";
    parts.path = percentEncodedPathText(absolute);
    return URL(std::move(parts));
}

std::optional<std::string> URL::scheme() const { return parts_.scheme; }

std::optional<std::string> URL::host() const {
    if (!parts_.host || parts_.host->empty()) return std::nullopt;
    const auto& host = *parts_.host;
    // A bracketed literal comes back without brackets: "[::1]" gives "::1".
    if (host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::optional<int> URL::port() const {
    if (!parts_.port || parts_.port->empty()) return std::nullopt;
    return std::stoi(*parts_.port);
}

std::optional<std::string> URL::user() const {
    if (!parts_.userInfo) return std::nullopt;
    // The user is the decoded part before the first ":"; the password is what follows it, and
    // without a ":" there is none.
    return percentDecoded(parts_.userInfo->substr(0, parts_.userInfo->find(':')));
}

std::optional<std::string> URL::password() const {
    if (!parts_.userInfo) return std::nullopt;
    const auto colon = parts_.userInfo->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return percentDecoded(parts_.userInfo->substr(colon + 1));
}

std::string URL::percentEncodedPath() const { return parts_.path; }

std::string URL::path() const {
    // Decodes first, then strips trailing slashes except a lone "/": "/a%20b/" gives "/a b".
    std::string decoded = percentDecoded(parts_.path);
    while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
    return decoded;
}

std::optional<std::string> URL::query() const { return parts_.query; }
std::optional<std::string> URL::fragment() const { return parts_.fragment; }

bool URL::isFileURL() const {
    // Compares without regard to ASCII case, so "FILE" counts too.
    if (!parts_.scheme || parts_.scheme->size() != 4) return false;
    std::string lower;
    for (const char c : *parts_.scheme) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower == "file";
}

bool URL::hasDirectoryPath() const { return !parts_.path.empty() && parts_.path.back() == '/'; }

URL URL::standardized() const {
    Parts parts = parts_;
    // Only the path's dot segments change; scheme and host keep their case.
    parts.path = removeDotSegments(parts_.path);
    return URL(std::move(parts));
}

std::string URL::lastPathComponent() const {
    const auto& path = parts_.path;
    if (path.empty()) return "";
    // Trailing slashes are ignored: "/a/b/" gives "b", a path of only slashes gives "/", and an
    // empty path gives empty text.
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    const auto slash = path.rfind('/', end);
    const auto start = slash == std::string::npos ? 0 : slash + 1;
    return percentDecoded(std::string_view(path).substr(start, end + 1 - start));
}

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
    Parts parts = parts_;
    std::string encoded = percentEncodedPathText(component);
    // If the base ends in "/", the component's leading slashes are dropped to avoid "//".
    // Otherwise a "/" goes between them when there is a base path or an authority, because a path
    // after an authority must start with "/". Base "/a" plus "b" gives "/a/b"; an empty relative
    // base plus "b" gives "b".
    if (!parts.path.empty() && parts.path.back() == '/') {
        while (!encoded.empty() && encoded.front() == '/') encoded.erase(0, 1);
    } else if (!encoded.empty() && encoded.front() != '/' && (!parts.path.empty() || parts.authority)) {
        parts.path.push_back('/');
    }
    parts.path += encoded;
    if (isDirectory && (parts.path.empty() || parts.path.back() != '/')) parts.path.push_back('/');
    if (!parts.scheme && !parts.authority) {
        // Keep a relative reference readable as one: no ":" in its first segment.
        const auto firstEnd = parts.path.find('/');
        std::string first = parts.path.substr(0, firstEnd);
        std::string escaped;
        // percentEncodedPathText keeps ":" as a path character, so it is escaped here: "a:b"
        // becomes "a%3Ab".
        for (const char c : first) escaped += c == ':' ? std::string("%3A") : std::string(1, c);
        parts.path.replace(0, first.size(), escaped);
    }
    return URL(std::move(parts));
}

URL URL::deletingLastPathComponent() const {
    Parts parts = parts_;
    auto& path = parts.path;
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        // Empty path or only "/": nothing to delete.
        return *this;
    }
    const auto slash = path.rfind('/', end);
    // Keeps everything through the slash before the last segment: "/a/b" and "/a/b/" both give
    // "/a/", and a lone relative segment "b" gives "./".
    path = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    return URL(std::move(parts));
}

}  // namespace nz
