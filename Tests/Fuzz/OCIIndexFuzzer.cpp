// Any bytes as an OCI index or image manifest: the readers either refuse them with the image
// error or yield descriptors whose digests are safe as file names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Runtime/VirtualMachineImage/OCIImageDocuments.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"

namespace {

void check(const nz::OCIDescriptor& descriptor) {
    const auto hex = nz::ociDigestHex(descriptor.digest);
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json document;
    try {
        document = nz::parseOCIDocument(text, "index");
    } catch (const nz::VirtualMachineImageError&) {
        return 0;
    }
    try {
        for (const auto& child : nz::decodeOCIDescriptorList(document, "manifests")) {
            check(child);
            (void)nz::isOCIIndexType(child.mediaType);
        }
    } catch (const nz::VirtualMachineImageError&) {
    }
    try {
        const auto manifest = nz::decodeOCIManifest(document, "sha256:manifest");
        check(manifest.config);
        for (const auto& layer : manifest.layers) check(layer);
    } catch (const nz::VirtualMachineImageError&) {
    }
    return 0;
}
