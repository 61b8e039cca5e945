#pragma once

#include "Runtime/Container/Installer/AppleContainerInstalledImage.hpp"

namespace nz {

// What runtime preparation needs of an image installer: make sure the runtime image is installed
// and say which one it is. Blocks until the installation ends; implementations are thread-safe.
class CommercialRuntimeImageInstalling {
public:
    virtual ~CommercialRuntimeImageInstalling() = default;
    virtual AppleContainerInstalledImage install() = 0;
};

}  // namespace nz
