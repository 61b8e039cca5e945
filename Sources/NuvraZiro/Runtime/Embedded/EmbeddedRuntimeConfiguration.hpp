#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Runtime/CommercialDeliveryMode.hpp"
#include "Support/URL.hpp"

namespace nz {

// The settings of the embedded road, as its creator chooses them. Holds values only; the launch
// plan checks what a launch depends on.
struct EmbeddedRuntimeConfiguration {
    URL materialsDirectory;
    URL expansionDirectory;
    URL workspaceDirectory;
    URL stateDirectory;
    URL codexHomeDirectory;
    URL workDirectory;
    // Delivery credentials: written only into the one-time credential file, never into the
    // container's environment.
    std::map<std::string, std::string> environment;
    CommercialDeliveryMode deliveryMode = CommercialDeliveryMode::pullRequest;
    bool updatesLocalMain = false;
    double startupTimeout = 0;
    double shutdownTimeout = 0;
    double healthPollInterval = 0;
    std::int64_t cpuCount = 0;
    std::int64_t memoryLimitGigabytes = 0;
    std::int64_t openFileSoftLimit = 0;
    std::int64_t openFileHardLimit = 0;

    bool operator==(const EmbeddedRuntimeConfiguration&) const = default;
};

}  // namespace nz
