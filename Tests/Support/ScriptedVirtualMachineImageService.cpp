/*
 * Implements the scripted image service on top of record, which appends a call under the mutex and
 * then throws the scripted failure when that operation is the failing one, so a failing call is
 * recorded before it throws. The images, configurations and layoutExistedAtLoad fields are plain
 * public data that the test sets and reads around the calls; only the call list sits behind the
 * mutex.
 */
#include "ScriptedVirtualMachineImageService.hpp"

#include <fstream>

#include "Support/Sleep.hpp"

namespace nz::test {

std::vector<ScriptedVirtualMachineImageService::Call> ScriptedVirtualMachineImageService::calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can inspect it while other threads keep recording.
    return calls_;
}

void ScriptedVirtualMachineImageService::record(Call call) {
    // The operation name is copied out before the call is moved into the list, which leaves the
    // moved-from call no longer usable for the comparison.
    const auto operation = call.operation;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // The throw comes after the lock's scope has closed, so the mutex is already released when the
    // exception leaves.
    if (failure && failingOperation == operation) std::rethrow_exception(failure);
}

VirtualMachineImage ScriptedVirtualMachineImageService::image(const std::string& referenceName) {
    // A fixed descriptor in which only the reference name differs between the images built here.
    return VirtualMachineImage{referenceName, "application/vnd.oci.image.manifest.v1+json",
                               "sha256:" + std::string(64, '0'), 1};
}

VirtualMachineImageStore ScriptedVirtualMachineImageService::createImageStore(const std::filesystem::path& root) {
    record({"createImageStore", "", {}, root, 0});
    // The store root is created on disk so that later steps can write below it.
    std::filesystem::create_directories(root);
    return VirtualMachineImageStore{root};
}

std::vector<VirtualMachineImage> ScriptedVirtualMachineImageService::loadOCILayout(
    const VirtualMachineImageStore&, const std::filesystem::path& layoutDirectory) {
    // The flag is set before record, so it reflects the directory even when the call then throws;
    // each call overwrites the value left by the one before.
    layoutExistedAtLoad = std::filesystem::is_directory(layoutDirectory);
    record({"loadOCILayout", "", {}, layoutDirectory, 0});
    return images;
}

void ScriptedVirtualMachineImageService::unpackToExt4(const VirtualMachineImageStore&, const VirtualMachineImage& image,
                                                      const VirtualMachinePlatform& platform,
                                                      const std::filesystem::path& destination,
                                                      std::uint64_t capacityBytes, std::stop_token stop) {
    record({"unpackToExt4", image.referenceName, platform, destination, capacityBytes});
    // The cancellation check follows the record, so a stopped unpack is still recorded but writes
    // nothing.
    checkCancellation(stop);
    // Creates or truncates the destination and writes a short text naming the image, in place of a
    // real filesystem image.
    std::ofstream(destination) << "rootfs of " << image.referenceName;
}

OCIImageConfiguration ScriptedVirtualMachineImageService::imageConfiguration(const VirtualMachineImageStore&,
                                                                             const VirtualMachineImage& image,
                                                                             const VirtualMachinePlatform& platform) {
    record({"imageConfiguration", image.referenceName, platform, {}, 0});
    // The first configuration whose name matches wins, and later entries with that name are never
    // reached.
    for (const auto& [name, configuration] : configurations) {
        if (name == image.referenceName) return configuration;
    }
    // Without a match, answers a linux configuration for the requested architecture.
    return OCIImageConfiguration{"linux", platform.architecture, std::nullopt};
}

}  // namespace nz::test
