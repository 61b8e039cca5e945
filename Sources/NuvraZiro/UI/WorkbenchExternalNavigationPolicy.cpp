/*
 * Matches one exact sign-in address. Scheme and host are compared case-insensitively, and the path
 * is compared exactly as written.
 */
#include "UI/WorkbenchExternalNavigationPolicy.hpp"

#include "Support/Text.hpp"

namespace nz {

bool WorkbenchExternalNavigationPolicy::allowsCodexDeviceAuthorization(const std::optional<URL>& url,
                                                                       bool opensNewWindow,
                                                                       std::string_view signInHost) {
    if (!opensNewWindow || !url) return false;
    const auto scheme = url->scheme();
    const auto host = url->host();
    const auto port = url->port();
    if (!scheme || lowercasedASCII(*scheme) != "https") return false;
    if (!host || lowercasedASCII(*host) != lowercasedASCII(signInHost)) return false;
    // An explicit port passes only as 443, the https default: ":443" matches, ":8443" does not.
    if (port && *port != 443) return false;
    if (url->user() || url->password()) return false;
    const std::string path = url->percentEncodedPath();
    // Only a trailing slash is tolerated; the comparison is case-sensitive, so "/Codex/device" is
    // refused.
    return path == "/codex/device" || path == "/codex/device/";
}

}  // namespace nz
