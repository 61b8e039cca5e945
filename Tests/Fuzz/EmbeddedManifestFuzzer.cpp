// Any bytes as the embedded materials' manifest: the grammar either refuses them with its own
// error or yields an image reference and exactly the three artifact digests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeMaterials.hpp"
#include "Support/Text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto materials = nz::EmbeddedRuntimeMaterials::parseManifest(nz::URL::fileURL("/materials", true), text);
        if (materials.imageReference.empty() || materials.digests.size() != 3) std::abort();
        for (const auto& [name, digest] : materials.digests) {
            if (!nz::isLowercaseHexSHA256(digest)) std::abort();
        }
        if (!nz::isLowercaseHexSHA256(materials.identity())) std::abort();
    } catch (const nz::EmbeddedRuntimeError&) {
    }
    return 0;
}
