#pragma once

#include <cstdint>
#include <string>

namespace nz {

// The host as the container road sees it. Only macOS 26 or later on "arm64" is supported.
struct AppleContainerHostPlatform {
    std::int64_t macOSMajor = 0;
    std::string architecture;

    bool isSupported() const { return macOSMajor >= 26 && architecture == "arm64"; }

    bool operator==(const AppleContainerHostPlatform&) const = default;
};

}  // namespace nz
