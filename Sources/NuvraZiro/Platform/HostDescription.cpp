/*
 * Returns the single host description the container road accepts, built from its own supported
 * constants, so isSupported always holds for it.
 */
#include "Platform/HostDescription.hpp"

#include <string>

namespace nz {

AppleContainerHostPlatform HostDescription::linuxDefault() {
    return AppleContainerHostPlatform{AppleContainerHostPlatform::supportedMacOSMajor,
                                      std::string(AppleContainerHostPlatform::supportedArchitecture)};
}

}  // namespace nz
