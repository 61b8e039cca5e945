#pragma once

#include <map>
#include <string>
#include <vector>

#include "Support/URL.hpp"

namespace nz {

// One run of the container tool.
struct AppleContainerCommand {
    URL executableURL;
    // Passed as they are after the executable's name: no shell, no quoting.
    std::vector<std::string> arguments;
    // The child's complete environment; nothing else is inherited.
    std::map<std::string, std::string> environment;

    bool operator==(const AppleContainerCommand&) const = default;
};

}  // namespace nz
