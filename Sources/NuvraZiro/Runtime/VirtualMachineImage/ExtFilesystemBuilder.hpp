#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Runtime/VirtualMachineImage/ExtFilesystemEntryTree.hpp"

namespace nz {

// Builds an ext4 disk image from a directory tree without privileges: a sparse file of the
// capacity, "mkfs.ext4 -d" to copy the tree in, then libext2fs gives every inode the owner,
// group, mode, whole modification time and extended attributes the image declares and makes its
// device nodes. Names from the image only ever
// reach typed library calls, never a command language. mkfs.ext4 runs with an empty environment.
class ExtFilesystemBuilder {
public:
    explicit ExtFilesystemBuilder(std::string makeFilesystemPath);
    static ExtFilesystemBuilder system();

    // The disk's block size and inode count are set here, not taken from the host's
    // mke2fs.conf, so that what a tree may hold is known before it is copied in.
    static constexpr std::uint64_t blockBytes = 4096;
    static constexpr std::uint64_t bytesPerInode = 16384;
    // At least this many inodes (mkfs.ext4 rounds up to fill its groups); the file system keeps
    // the first ones (up to lost+found) for itself.
    static std::uint64_t inodeCount(std::uint64_t capacityBytes);

    // entries: the declared attributes of the tree's entries. Directories of the tree that
    // entries does not declare become root-owned 0755; the root too. A device node's directory
    // must be in the tree. Throws VirtualMachineImageError, PlatformFileError or SubprocessError.
    void build(const std::filesystem::path& tree, const ExtFilesystemEntryTree& entries,
               const std::filesystem::path& destination, std::uint64_t capacityBytes) const;

private:
    std::string makeFilesystemPath_;
};

}  // namespace nz
