#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "Runtime/VirtualMachineImage/OCIImageConfiguration.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImage.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageStore.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachinePlatform.hpp"

namespace nz {

// The image operations of the virtual-machine layer: an image store, OCI layout loading, the
// root file system of an image as an ext4 disk image, and the image configuration. Every
// operation blocks its caller and throws its own errors (VirtualMachineImageError,
// PlatformFileError, SubprocessError), which callers pass on.
class VirtualMachineImageService {
public:
    virtual ~VirtualMachineImageService() = default;

    // A store that keeps all its content under root (created when missing).
    virtual VirtualMachineImageStore createImageStore(const std::filesystem::path& root) = 0;

    // Loads the images of an OCI image layout directory into the store; the result lists them in
    // the order of the layout's index.json.
    virtual std::vector<VirtualMachineImage> loadOCILayout(const VirtualMachineImageStore& store,
                                                           const std::filesystem::path& layoutDirectory) = 0;

    // Applies the image's layers for the platform and writes them as an ext4 file system of the
    // given capacity (a sparse file) at destination, with the owners and modes the layers give.
    // A stop ends it soon, with CancellationError and nothing at destination.
    virtual void unpackToExt4(const VirtualMachineImageStore& store, const VirtualMachineImage& image,
                              const VirtualMachinePlatform& platform, const std::filesystem::path& destination,
                              std::uint64_t capacityBytes, std::stop_token stop = {}) = 0;

    // The image configuration for the platform.
    virtual OCIImageConfiguration imageConfiguration(const VirtualMachineImageStore& store,
                                                     const VirtualMachineImage& image,
                                                     const VirtualMachinePlatform& platform) = 0;
};

}  // namespace nz
