#pragma once

#include <cstdint>
#include <string>

namespace nz {

// The ext4 disk a tree is bound for: its size, its inodes, and what the file system takes for
// itself before any entry (inode tables, journal, group descriptors and their reserve, bitmaps,
// the root directory and lost+found).
struct ExtFilesystemCapacity {
    std::uint64_t bytes = 0;
    std::uint64_t inodes = 0;
    std::uint64_t formatBytes = 0;

    bool operator==(const ExtFilesystemCapacity&) const = default;
};

// The words for layers that do not fit the disk, the same whichever step finds out.
inline std::string moreBytesThanTheDisk(std::uint64_t capacityBytes) {
    return "the image's layers unpack to more than the disk's " + std::to_string(capacityBytes) + " bytes";
}

inline std::string moreEntriesThanTheDisk(std::uint64_t inodeCount) {
    return "the image's layers hold more entries than the disk's " + std::to_string(inodeCount) + " inodes";
}

}  // namespace nz
