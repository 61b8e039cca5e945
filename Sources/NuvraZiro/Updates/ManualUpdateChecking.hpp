#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "Updates/ManualUpdateDescriptor.hpp"

namespace nz {

// The manual update check as the application model sees it.
class ManualUpdateChecking {
public:
    virtual ~ManualUpdateChecking() = default;
    // Blocking; never on the GTK main thread. The descriptor of a signed build newer than
    // currentBuild, or nothing. Throws ManualUpdateError or SignedUpdateError.
    virtual std::optional<ManualUpdateDescriptor> checkForUpdate(std::int64_t currentBuild, std::stop_token stop) = 0;
};

}  // namespace nz
