#pragma once

#include <cstdint>
#include <string>

namespace nz {

// One image of an image store: its reference name and the descriptor of its manifest or index.
struct VirtualMachineImage {
    std::string referenceName;  // "" when the layout gave the image no name
    std::string mediaType;
    std::string digest;  // "sha256:" and 64 lower-case hex digits
    std::uint64_t size = 0;

    bool operator==(const VirtualMachineImage&) const = default;
};

}  // namespace nz
