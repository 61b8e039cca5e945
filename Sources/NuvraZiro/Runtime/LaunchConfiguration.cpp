/*
 * Checks workbench address text against an http or https scheme and a fixed set of loopback host
 * names, lowercasing both before comparing.
 */
#include "Runtime/LaunchConfiguration.hpp"

#include "Support/Text.hpp"

namespace nz {

const std::unordered_set<std::string>& LaunchConfiguration::allowedLoopbackHosts() {
    static const std::unordered_set<std::string> hosts{"localhost", "127.0.0.1", "::1"};
    return hosts;
}

std::optional<URL> LaunchConfiguration::validatedWorkbenchURL(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto url = URL::parse(*text);
    if (!url) return std::nullopt;
    const auto scheme = url->scheme();
    if (!scheme) return std::nullopt;
    const auto lowerScheme = lowercasedASCII(*scheme);
    if (lowerScheme != "http" && lowerScheme != "https") return std::nullopt;
    const auto host = url->host();
    if (!host || !allowedLoopbackHosts().contains(lowercasedASCII(*host))) return std::nullopt;
    return url;
}

}  // namespace nz
