// Any bytes as an OCI image configuration: the reader either refuses them with the image error
// or yields the launch settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Runtime/VirtualMachineImage/OCIImageDocuments.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto document =
            nz::parseOCIDocument(std::string_view(reinterpret_cast<const char*>(data), size), "image configuration");
        (void)nz::decodeOCIImageConfiguration(document);
    } catch (const nz::VirtualMachineImageError&) {
    }
    return 0;
}
