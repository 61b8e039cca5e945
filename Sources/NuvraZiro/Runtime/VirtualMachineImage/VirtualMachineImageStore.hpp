#pragma once

#include <filesystem>

namespace nz {

// An image store: content-addressed blobs and the list of loaded images, all under one root.
struct VirtualMachineImageStore {
    std::filesystem::path root;

    bool operator==(const VirtualMachineImageStore&) const = default;
};

}  // namespace nz
