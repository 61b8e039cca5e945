#include "UI/WorkbenchNavigationPolicy.hpp"

#include "Support/Text.hpp"

namespace nz {

namespace {

bool hasCredentials(const URL& url) { return url.user().has_value() || url.password().has_value(); }

bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<WorkbenchNavigationPolicy> WorkbenchNavigationPolicy::make(
    const URL& endpoint, std::optional<std::uint16_t> previewGatewayPort) {
    const auto scheme = endpoint.scheme();
    const auto host = endpoint.host();
    const auto port = endpoint.port();
    if (!scheme || lowercasedASCII(*scheme) != "http") return std::nullopt;
    if (!host || lowercasedASCII(*host) != "127.0.0.1") return std::nullopt;
    // Only ports 1 to 65535 pass, so port 0 is refused.
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    if (hasCredentials(endpoint)) return std::nullopt;
    return WorkbenchNavigationPolicy(*port, previewGatewayPort);
}

bool WorkbenchNavigationPolicy::allows(const std::optional<URL>& url, bool isMainFrame) const {
    // Preview addresses count only below the main frame; allowsPreview handles a missing URL
    // itself, so it runs before the null test.
    if (!isMainFrame && allowsPreview(url)) return true;
    if (!url) return false;
    const auto scheme = url->scheme();
    const auto host = url->host();
    const auto port = url->port();
    // An address without a written port never passes, since only a written port is compared with
    // port_.
    return scheme && lowercasedASCII(*scheme) == scheme_ && host && lowercasedASCII(*host) == host_ && port &&
           *port == port_ && !hasCredentials(*url);
}

bool WorkbenchNavigationPolicy::reachesPreviewGateway(const std::optional<URL>& url) const {
    if (!url || !previewGatewayPort_) return false;
    auto port = url->port();
    if (!port) {
        const auto scheme = url->scheme();
        const std::string lowered = scheme ? lowercasedASCII(*scheme) : "";
        if (lowered == "http" || lowered == "ws") port = 80;
        if (lowered == "https" || lowered == "wss") port = 443;
    }
    // An empty port compares unequal, so it returns false.
    return port == *previewGatewayPort_;
}

bool WorkbenchNavigationPolicy::allowsPreview(const std::optional<URL>& url) const {
    if (!url || !previewGatewayPort_) return false;
    const auto scheme = url->scheme();
    const auto host = url->host();
    const auto port = url->port();
    if (!scheme || lowercasedASCII(*scheme) != "http") return false;
    if (!port || *port != *previewGatewayPort_) return false;
    if (hasCredentials(*url)) return false;
    if (!host) return false;
    static constexpr std::string_view suffix = ".localhost";
    const std::string lowered = lowercasedASCII(*host);
    if (!lowered.ends_with(suffix)) return false;
    const std::string_view label = std::string_view(lowered).substr(0, lowered.size() - suffix.size());
    // The label must be 16 to 63 letters, digits or hyphens, with no dot, and must not start or
    // end with a hyphen. "abcdef0123456789.localhost" passes; "preview.localhost" is too short.
    if (label.size() < 16 || label.size() > 63) return false;
    for (const char c : label) {
        if (!isLabelCharacter(c)) return false;
    }
    return label.front() != '-' && label.back() != '-';
}

}  // namespace nz
