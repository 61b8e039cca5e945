#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nz {

// An expansion's record: the identity of the materials it came from and the image's launch
// settings. Written as the stamp file of the expansion directory and handed to the provider.
struct ExpandedEmbeddedRuntime {
    static constexpr std::string_view kernelFileName = "kernel.bin";
    static constexpr std::string_view initfsFileName = "initfs.ext4";
    static constexpr std::string_view rootfsFileName = "rootfs.ext4";

    std::string materialsIdentity;
    std::string imageReference;
    std::vector<std::string> entrypoint;        // entrypoint followed by command; never empty
    std::vector<std::string> imageEnvironment;  // KEY=VALUE texts as the image declares them
    std::optional<std::string> workingDirectory;

    // One compact JSON object, keys in field order; "workingDirectory" left out when absent.
    std::string encodedJSON() const;
    // The first four keys are required, "workingDirectory" optional, others ignored. Nothing for
    // text that does not decode.
    static std::optional<ExpandedEmbeddedRuntime> decodeJSON(std::string_view text);

    bool operator==(const ExpandedEmbeddedRuntime&) const = default;
};

}  // namespace nz
