#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Runtime/VirtualMachineImage/VirtualMachineImageService.hpp"

namespace nz::test {

// An in-process image service that answers from a script: the images a layout "holds", the
// configuration each one has, and an error to throw from any operation. unpackToExt4 writes a
// small file at the destination naming the image, or throws CancellationError once stopped. Every
// call is recorded.
class ScriptedVirtualMachineImageService final : public VirtualMachineImageService {
public:
    struct Call {
        std::string operation;  // "createImageStore", "loadOCILayout", "unpackToExt4", "imageConfiguration"
        std::string image;      // reference name, when the call names an image
        VirtualMachinePlatform platform;
        std::filesystem::path path;  // store root, layout, destination
        std::uint64_t capacityBytes = 0;
    };

    std::vector<VirtualMachineImage> images;
    // Configuration by reference name; an image without one answers an empty configuration.
    std::vector<std::pair<std::string, OCIImageConfiguration>> configurations;
    // Thrown by the named operation instead of its work.
    std::string failingOperation;
    std::exception_ptr failure;
    // Whether each call saw the scratch layout directory on disk.
    bool layoutExistedAtLoad = false;

    std::vector<Call> calls() const;

    VirtualMachineImageStore createImageStore(const std::filesystem::path& root) override;
    std::vector<VirtualMachineImage> loadOCILayout(const VirtualMachineImageStore& store,
                                                   const std::filesystem::path& layoutDirectory) override;
    void unpackToExt4(const VirtualMachineImageStore& store, const VirtualMachineImage& image,
                      const VirtualMachinePlatform& platform, const std::filesystem::path& destination,
                      std::uint64_t capacityBytes, std::stop_token stop = {}) override;
    OCIImageConfiguration imageConfiguration(const VirtualMachineImageStore& store, const VirtualMachineImage& image,
                                             const VirtualMachinePlatform& platform) override;

    static VirtualMachineImage image(const std::string& referenceName);

private:
    void record(Call call);
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace nz::test
