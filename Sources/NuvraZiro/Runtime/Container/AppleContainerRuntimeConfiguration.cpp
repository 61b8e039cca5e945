#include "Runtime/Container/AppleContainerRuntimeConfiguration.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace nz {

bool AppleContainerRuntimeConfiguration::isExecutableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<URL> AppleContainerRuntimeConfiguration::discoverContainerCLI(const ExecutableFileCheck& isExecutable,
                                                                           const std::vector<std::string>& searchPaths) {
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
