#include "Updates/StrictHTTPSURL.hpp"

namespace nz {

std::optional<URL> validHTTPSURL(std::string_view text) {
    constexpr std::size_t maximumByteCount = 2048;
    if (text.empty() || text.size() > maximumByteCount) return std::nullopt;
    for (const unsigned char byte : text) {
        // Printable ASCII only: control characters (C0 and DEL) and every non-ASCII byte out.
        if (byte < 0x20 || byte >= 0x7F || byte == '\\') return std::nullopt;
    }
    auto url = URL::parse(text);
    if (!url || url->scheme() != "https") return std::nullopt;
    const auto host = url->host();
    if (!host || host->empty()) return std::nullopt;
    if (url->user() || url->password() || url->fragment()) return std::nullopt;
    if (text.find('#') != std::string_view::npos) return std::nullopt;  // an empty fragment too
    // Also refuse an empty user part ("https://@host"), which some parsers report as no user.
    constexpr std::string_view prefix = "https://";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    const auto authority = text.substr(prefix.size(), text.find_first_of("/?#", prefix.size()) - prefix.size());
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    if (authority.ends_with(':')) return std::nullopt;  // an empty port, which parsers drop
    if (url->absoluteString() != text) return std::nullopt;
    return url;
}

}  // namespace nz
