#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Support/URL.hpp"

namespace nz {

// How the application was launched.
struct LaunchConfiguration {
    // A Workbench already running; used only by a non-commercial build given no provider.
    std::optional<URL> workbenchURL;
    bool distributionBuild = false;
    bool commercialBuild = false;

    bool operator==(const LaunchConfiguration&) const = default;

    // The parsed URL when the text is an http or https address on "localhost", "127.0.0.1" or
    // "::1" (scheme and host in any letter case); nothing otherwise. Port, path, query, user and
    // password are not examined, and the URL is returned as written.
    static std::optional<URL> validatedWorkbenchURL(std::optional<std::string_view> text);

private:
    static const std::unordered_set<std::string>& allowedLoopbackHosts();
};

}  // namespace nz
