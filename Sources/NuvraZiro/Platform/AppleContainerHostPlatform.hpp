#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nz {

// The host as the container road sees it. Only macOS 26 or later on "arm64" is supported.
struct AppleContainerHostPlatform {
    static constexpr std::int64_t supportedMacOSMajor = 26;
    static constexpr std::string_view supportedArchitecture = "arm64";

    std::int64_t macOSMajor = 0;
    std::string architecture;

    bool isSupported() const { return macOSMajor >= supportedMacOSMajor && architecture == supportedArchitecture; }

    bool operator==(const AppleContainerHostPlatform&) const = default;
};

}  // namespace nz
