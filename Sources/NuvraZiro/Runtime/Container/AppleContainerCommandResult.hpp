#pragma once

#include <cstdint>
#include <string>

namespace nz {

// What one run of the container tool produced. Both texts are the whole streams decoded as
// UTF-8 with every ill-formed sequence replaced by U+FFFD.
struct AppleContainerCommandResult {
    std::int32_t status = 0;
    std::string standardOutput;
    std::string standardError;

    bool operator==(const AppleContainerCommandResult&) const = default;
};

}  // namespace nz
