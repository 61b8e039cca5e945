#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Support/URL.hpp"

namespace nz {

// How the runtime helper is launched and watched. The environment is the helper's whole
// environment: nothing of the application's own is passed on.
struct ManagedRuntimeConfiguration {
    URL helperURL;  // file URL of the helper executable
    std::vector<std::string> arguments;
    std::optional<URL> workingDirectory;  // created, with missing parents, before every launch
    std::map<std::string, std::string> environment;
    URL endpoint;                      // base address of the helper's HTTP server
    std::string healthPath;            // joined to the endpoint without leading/trailing "/"
    double startupTimeout = 0;         // seconds
    double shutdownTimeout = 0;        // seconds
    double healthPollInterval = 0;     // seconds
    std::int64_t maximumLogBytes = 0;  // per message and for all retained messages

    bool operator==(const ManagedRuntimeConfiguration&) const = default;
};

}  // namespace nz
