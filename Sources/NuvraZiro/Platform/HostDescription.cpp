#include "Platform/HostDescription.hpp"

#include <string>

namespace nz {

AppleContainerHostPlatform HostDescription::linuxDefault() {
    return AppleContainerHostPlatform{supportedMacOSMajor, std::string(supportedArchitecture)};
}

}  // namespace nz
