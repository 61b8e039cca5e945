/*
 * Finds the container tool by testing each search path in order with an executable-file check,
 * which callers can inject. The no-argument form uses the system file manager and the built-in
 * path list. When no path qualifies, a URL for the first path is still returned, so the failure
 * shows up later, when that path is used.
 */
#include "Runtime/Container/AppleContainerRuntimeConfiguration.hpp"

#include "Platform/FileManager.hpp"

namespace nz {

bool AppleContainerRuntimeConfiguration::isExecutableFile(const std::string& path) {
    // The file manager is created once, on the first call, and is shared by every later call.
    static const auto fileManager = FileManager::system();
    return fileManager.isExecutableFile(path);
}

std::optional<URL> AppleContainerRuntimeConfiguration::discoverContainerCLI(
    const ExecutableFileCheck& isExecutable, const std::vector<std::string>& searchPaths) {
    for (const auto& path : searchPaths) {
        if (isExecutable(path)) return URL::fileURL(path);
    }
    return std::nullopt;
}

URL AppleContainerRuntimeConfiguration::resolvedContainerCLI(const ExecutableFileCheck& isExecutable,
                                                             const std::vector<std::string>& searchPaths) {
    if (auto discovered = discoverContainerCLI(isExecutable, searchPaths)) return *discovered;
    return URL::fileURL(searchPaths.empty() ? std::string(containerCLISearchPaths.front()) : searchPaths.front());
}

std::vector<std::string> AppleContainerRuntimeConfiguration::defaultSearchPaths() {
    return {containerCLISearchPaths.begin(), containerCLISearchPaths.end()};
}

URL AppleContainerRuntimeConfiguration::resolvedContainerCLI() {
    return resolvedContainerCLI(isExecutableFile, defaultSearchPaths());
}

}  // namespace nz
