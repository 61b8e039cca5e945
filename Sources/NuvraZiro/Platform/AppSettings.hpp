#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Support/URL.hpp"

namespace nz {

// The addresses and paths the application chooses for itself, in one place so that tests and
// `scripts/run --stand-in` can point it elsewhere.
struct AppSettings {
    using Environment = std::function<std::optional<std::string>(const std::string& name)>;

    // GitHub's web host (host and optional port) for the device flow and the release page.
    static constexpr std::string_view defaultGitHubWebHost = "github.com";
    // The coding agent provider's sign-in service, whose device page the Workbench may open.
    static constexpr std::string_view defaultCodingAgentSignInHost = "auth.openai.com";
    // Names an executable to use as the `container` tool instead of searching for it.
    static constexpr std::string_view containerCLIEnvironmentVariable = "NUVRA_ZIRO_CONTAINER_CLI";

    std::string gitHubWebHost{defaultGitHubWebHost};
    std::string codingAgentSignInHost{defaultCodingAgentSignInHost};
    // An absolute path; nothing means the usual search paths decide.
    std::optional<std::string> containerCLIPath;

    // The defaults, with the tool path taken from NUVRA_ZIRO_CONTAINER_CLI when it holds an
    // absolute path (anything else is ignored).
    static AppSettings system();
    static AppSettings fromEnvironment(const Environment& environment);

    // https://<gitHubWebHost>/apple/container/releases/latest
    URL containerReleasePageURL() const;

    bool operator==(const AppSettings&) const = default;
};

}  // namespace nz
