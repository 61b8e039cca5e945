#pragma once

#include "Platform/AppleContainerHostPlatform.hpp"

namespace nz {

// The host description that the system initialisers of the container road use.
//
// That road was written for macOS 26 on Apple silicon and refuses any other host. Linux has no
// macOS version to report, and this program is never built for a Mac, so probing would only ever
// produce a refusal. The default therefore describes the one host the road supports; whether the
// road can run here is decided by the container tool found at the configured path and by its own
// version and service checks. Tests inject other hosts to exercise the refusals.
struct HostDescription {
    static AppleContainerHostPlatform linuxDefault();
};

}  // namespace nz
