#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Runtime/VirtualMachineImage/ExtFilesystemBuilder.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageService.hpp"

namespace nz {

// The image side of the virtual-machine layer on files: an image store is a directory with
// "blobs/sha256/<hex>" and an "index.json" of the loaded images, in the OCI image layout's own
// form. Loading a layout links (or copies) its blobs in and checks every manifest, index and
// configuration against its digest; layers are checked while they are applied.
class OCIImageStore final : public VirtualMachineImageService {
public:
    explicit OCIImageStore(ExtFilesystemBuilder builder);
    static std::shared_ptr<OCIImageStore> system();

    VirtualMachineImageStore createImageStore(const std::filesystem::path& root) override;
    std::vector<VirtualMachineImage> loadOCILayout(const VirtualMachineImageStore& store,
                                                   const std::filesystem::path& layoutDirectory) override;
    void unpackToExt4(const VirtualMachineImageStore& store, const VirtualMachineImage& image,
                      const VirtualMachinePlatform& platform, const std::filesystem::path& destination,
                      std::uint64_t capacityBytes, std::stop_token stop = {}) override;
    OCIImageConfiguration imageConfiguration(const VirtualMachineImageStore& store, const VirtualMachineImage& image,
                                             const VirtualMachinePlatform& platform) override;

    // Decodes an OCI image configuration document. Throws VirtualMachineImageError.
    static OCIImageConfiguration decodeConfiguration(const nlohmann::json& document);

private:
    ExtFilesystemBuilder builder_;
};

}  // namespace nz
