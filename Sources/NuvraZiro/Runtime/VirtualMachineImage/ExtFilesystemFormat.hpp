#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "Runtime/VirtualMachineImage/ExtFilesystemCapacity.hpp"

namespace nz {

// mkfs.ext4 with the disk's fixed geometry: the block size, inode size and count and the features
// are set here, not taken from the host's mke2fs.conf, so that what a disk holds is known before
// a tree is copied in. mkfs.ext4 runs with an empty environment; names from the image never reach
// its command line, only the tree's own path does.
class ExtFilesystemFormat {
public:
    explicit ExtFilesystemFormat(std::string makeFilesystemPath);
    static ExtFilesystemFormat system();

    static constexpr std::uint64_t blockBytes = 4096;
    static constexpr std::uint64_t bytesPerInode = 16384;
    // At least this many inodes for the tree (mkfs.ext4 rounds up to fill its groups, and adds
    // those the build takes for a while, ExtFilesystemLargeDirectories::mostBuckets); the file
    // system keeps the first ones (up to lost+found) for itself.
    static std::uint64_t inodeCount(std::uint64_t capacityBytes);

    // The disk of that size, with what an empty file system of it takes, measured by making one
    // in scratchDirectory (removed again). Throws VirtualMachineImageError, PlatformFileError or
    // SubprocessError.
    ExtFilesystemCapacity capacity(std::uint64_t capacityBytes, const std::filesystem::path& scratchDirectory) const;

    // Makes the file system as a sparse file of the capacity at destination, with the tree
    // copied in. A tree the disk cannot hold fails in the words of moreBytesThanTheDisk or
    // moreEntriesThanTheDisk; a stop ends mkfs.ext4. Throws VirtualMachineImageError,
    // PlatformFileError, SubprocessError or CancellationError.
    void make(const std::filesystem::path& tree, const std::filesystem::path& destination, std::uint64_t capacityBytes,
              std::stop_token stop = {}) const;

private:
    void run(const std::filesystem::path* tree, const std::filesystem::path& destination, std::uint64_t capacityBytes,
             const std::stop_token& stop) const;

    std::string makeFilesystemPath_;
};

}  // namespace nz
