#pragma once

#include <cstdint>

namespace nz {

// What an image's layers say about one file-system entry that an unprivileged unpack cannot
// give the file on disk: owner, group, the full mode (type and permission bits, set-id bits
// included) and, for a device node, its numbers.
struct ExtFilesystemEntry {
    std::uint32_t userID = 0;
    std::uint32_t groupID = 0;
    std::uint32_t mode = 0;
    std::uint32_t deviceMajor = 0;
    std::uint32_t deviceMinor = 0;

    bool operator==(const ExtFilesystemEntry&) const = default;
};

}  // namespace nz
