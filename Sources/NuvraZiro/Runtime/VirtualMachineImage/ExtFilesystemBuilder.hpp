#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "Runtime/VirtualMachineImage/ExtFilesystemEntryTree.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemFormat.hpp"

namespace nz {

class ExtFilesystemLargeDirectories;

// Builds an ext4 disk image from a directory tree without privileges: ExtFilesystemFormat makes
// the file system with the tree copied in, then libext2fs gives every inode the owner, group,
// mode, whole modification time and extended attributes the image declares and makes its device
// nodes. Names from the image only ever reach typed library calls, never a command language.
class ExtFilesystemBuilder {
public:
    explicit ExtFilesystemBuilder(ExtFilesystemFormat format);
    static ExtFilesystemBuilder system();

    static constexpr std::uint64_t blockBytes = ExtFilesystemFormat::blockBytes;
    static std::uint64_t inodeCount(std::uint64_t capacityBytes) {
        return ExtFilesystemFormat::inodeCount(capacityBytes);
    }
    const ExtFilesystemFormat& format() const { return format_; }

    // entries: the declared attributes of the tree's entries. Directories of the tree that
    // entries does not declare become root-owned 0755; the root too. A device node's directory
    // must be in the tree. Its time follows the tree's names, however many one directory holds
    // (ExtFilesystemLargeDirectories); the tree is rearranged while mkfs.ext4 runs and restored.
    // A directory of more subdirectories than ext4 counts in the linear directories built is
    // refused before anything moves. A failed or stopped build leaves nothing at destination; a
    // tree the disk cannot hold fails in the budget's words. Throws VirtualMachineImageError,
    // PlatformFileError, SubprocessError or CancellationError.
    void build(const std::filesystem::path& tree, const ExtFilesystemEntryTree& entries,
               const std::filesystem::path& destination, std::uint64_t capacityBytes, std::stop_token stop = {}) const;

private:
    void fill(const ExtFilesystemEntryTree& entries, const ExtFilesystemLargeDirectories& largeDirectories,
              const std::filesystem::path& destination, const std::stop_token& stop) const;

    ExtFilesystemFormat format_;
};

}  // namespace nz
