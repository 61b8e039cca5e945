#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Runtime/VirtualMachineImage/ExtFilesystemCapacity.hpp"

namespace nz {
class OCILayerApplier;
}

namespace nz::test {

inline constexpr const char* gzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr const char* plainLayer = "application/vnd.oci.image.layer.v1.tar";

// The disk of that capacity as the image store sees it, measured once per capacity.
ExtFilesystemCapacity measuredDisk(std::uint64_t capacityBytes);

// "" when the layer applies, else the error's description.
std::string applied(OCILayerApplier& applier, const std::filesystem::path& blob, const std::string& digest,
                    const std::string& mediaType = gzipLayer);

}  // namespace nz::test
