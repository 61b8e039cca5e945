#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Runtime/CommercialDeliveryMode.hpp"
#include "Runtime/Container/AppleContainerSemanticVersion.hpp"
#include "Support/URL.hpp"

namespace nz {

// The settings of the container road, filled by the runtime controller and checked by
// AppleContainerRuntimeValidation::validate before anything starts.
struct AppleContainerRuntimeConfiguration {
    URL containerCLIURL;
    // Pinned by digest: a name or tag, "@sha256:", 64 lower-case hexadecimal digits.
    std::string image;
    URL workspaceDirectory;  // mounted at the same path inside the container
    URL stateDirectory;      // mounted at /runtime/state; holds the one-time bootstrap files
    URL codexHomeDirectory;  // mounted at /runtime/codex-home
    URL workDirectory;       // mounted at /runtime/work
    // Credential variables (GH_TOKEN, GITHUB_TOKEN only). They reach the runtime through its
    // one-time credential file, never through a process environment.
    std::map<std::string, std::string> environment;
    CommercialDeliveryMode deliveryMode = CommercialDeliveryMode::pullRequest;
    bool updatesLocalMain = false;
    double startupTimeout = 0;      // seconds
    double shutdownTimeout = 0;     // seconds, the grace period of `container stop`
    double healthPollInterval = 0;  // seconds
    double exitCheckInterval = 0;   // seconds
    std::int64_t cpuCount = 0;
    std::int64_t memoryLimitGigabytes = 0;
    std::int64_t openFileSoftLimit = 0;
    std::int64_t openFileHardLimit = 0;

    bool operator==(const AppleContainerRuntimeConfiguration&) const = default;

    // Ports of the runtime's Workbench server and preview gateway inside the container.
    static constexpr std::uint16_t containerPort = 4999;
    static constexpr std::uint16_t previewContainerPort = 5000;
    static constexpr AppleContainerSemanticVersion minimumSupportedVersion{1, 2, 0};
    // Where the tool is looked for, in this order.
    static constexpr std::array<std::string_view, 3> containerCLISearchPaths{
        "/usr/local/bin/container", "/opt/homebrew/bin/container", "/usr/bin/container"};

    // Tells whether a path names an executable file (the file manager's test).
    using ExecutableFileCheck = std::function<bool(const std::string& path)>;
    // FileManager::system().isExecutableFile: a regular file (links followed) that this process
    // may execute.
    static bool isExecutableFile(const std::string& path);

    // A file URL for the first search path that holds an executable file; nothing when none does.
    static std::optional<URL> discoverContainerCLI(const ExecutableFileCheck& isExecutable,
                                                   const std::vector<std::string>& searchPaths);
    // The discovered tool, else the first search path (or /usr/local/bin/container for an empty
    // list), so that a missing tool is reported by the start that needs it.
    static URL resolvedContainerCLI(const ExecutableFileCheck& isExecutable,
                                    const std::vector<std::string>& searchPaths);
    // Both with isExecutableFile and containerCLISearchPaths.
    static std::vector<std::string> defaultSearchPaths();
    static URL resolvedContainerCLI();
};

}  // namespace nz
