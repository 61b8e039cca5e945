/*
 * Builds the application's settings from an environment lookup, and derives the container release
 * page address from the configured GitHub web host.
 */
#include "Platform/AppSettings.hpp"

#include <cstdlib>
#include <stdexcept>

namespace nz {

AppSettings AppSettings::system() {
    return fromEnvironment([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

AppSettings AppSettings::fromEnvironment(const Environment& environment) {
    AppSettings settings;
    // A value such as "container" or an empty string is dropped, so containerCLIPath stays empty.
    if (auto path = environment(std::string(containerCLIEnvironmentVariable)); path && path->starts_with('/')) {
        settings.containerCLIPath = std::move(path);
    }
    return settings;
}

URL AppSettings::containerReleasePageURL() const {
    const std::string text = "https://" + gitHubWebHost + "/apple/container/releases/latest";
    auto url = URL::parse(text);
    // A host that URL::parse rejects is reported as std::invalid_argument instead of an empty
    // result.
    if (!url) throw std::invalid_argument("GitHub web host does not make an address: " + gitHubWebHost);
    return *url;
}

}  // namespace nz
