#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Runtime/VirtualMachineImage/ExtFilesystemCapacity.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemEntry.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemFormat.hpp"

namespace nz {

// What a tree bound for an ext4 disk costs the host while it is unpacked, charged entry by entry
// against the disk's capacity and inode count before the entry is made, so that the first entry
// the disk could not hold stops the unpack. The file system's own share (what mkfs.ext4 makes
// of an empty disk) is charged first, with a block for each run of data its blocks may split;
// each entry is charged as ext4 would hold it, rounded up: its inode, its name in the parent
// directory, a block per directory, a block per symbolic link too long to live in its inode,
// every block a file's data touches with its extent tree, and a block for extended attributes
// beyond the inode's own room, once for an inode of several names. What is removed or replaced is given back, so the
// bounds hold what stands at each moment. Entries that make nothing (a repeated directory, a
// whiteout of a missing name) are bounded too: every entry read counts against twice the inode
// count, room for later layers that rewrite what earlier ones made, and so does every directory
// made for a path's missing parents, as the entries its host work is worth. Every byte a layer's
// reading decompresses, headers, special headers and data alike, whatever the entry, counts
// likewise against twice the disk's bytes, so that decompressing the layers costs the host what
// the disk is worth, not what they expand to. Throws VirtualMachineImageError.
class OCILayerBudget {
public:
    // ext4 maps a file's blocks 0 to 2^32 - 2: Linux opens no larger file, and mkfs.ext4 -d
    // writes one a block larger that e2fsck finds damaged.
    static constexpr std::uint64_t largestFileBytes = ((1ull << 32) - 1) * ExtFilesystemFormat::blockBytes;

    // What the file system takes for itself is charged first.
    explicit OCILayerBudget(const ExtFilesystemCapacity& disk);

    // One entry read from a layer, whatever it makes; called before anything else of it.
    void countEntry();
    // A directory made for a path's missing parents, counted as entries as costly to the host.
    void countMadeDirectory();
    // Bytes of a layer as they are decompressed, each counted once, before they are used.
    void countData(std::uint64_t bytes);

    // Each answers the bytes its inode holds besides its name, given back with the inode.
    std::uint64_t chargeDirectory(std::string_view name);
    std::uint64_t chargeSymbolicLink(std::string_view name, std::size_t targetBytes);
    // A regular file, FIFO or device node; a regular file's data is charged as it is written.
    std::uint64_t chargeFile(std::string_view name);
    // A name for an inode already charged. Hard links take no inode, but each is recorded, so
    // they are bounded by the inode count too.
    void chargeHardLink(std::string_view name);

    // Attributes that fit one inode, held for one name: what holding them costs in memory, bounded
    // apart from the disk, and the block they need beyond the inode's room, which the disk holds
    // once for an inode of several names: blockHeld when another name of the inode holds it
    // (charging) or still does (giving back). Both are given back by releaseExtendedAttributes
    // with the same attributes.
    void chargeExtendedAttributes(const std::vector<ExtendedAttribute>& attributes, bool blockHeld = false);
    void releaseExtendedAttributes(const std::vector<ExtendedAttribute>& attributes, bool blockHeld = false);

    // A removed name, an inode whose last name went (bytes: what its charges answered and its
    // data's blocks), a removed hard link.
    void releaseName(std::string_view name);
    void releaseInode(std::uint64_t bytes);
    void releaseHardLink();

    std::uint64_t remainingBytes() const { return remainingBytes_; }
    std::uint64_t remainingInodes() const { return remainingInodes_; }

    // What is charged now: bytes of the disk, inodes, hard links, and bytes of attributes held.
    struct Books {
        std::uint64_t bytes = 0;
        std::uint64_t inodes = 0;
        std::uint64_t hardLinks = 0;
        std::uint64_t attributeBytes = 0;
        bool operator==(const Books&) const = default;
    };
    Books books() const;

    // The blocks one file's data touches, as it arrives in ascending regions (any other order is
    // charged again in full).
    class FileData {
    public:
        explicit FileData(OCILayerBudget& budget) : budget_(budget) {}
        void charge(std::uint64_t offset, std::uint64_t size);
        // Everything charged so far, data and extent tree.
        std::uint64_t bytes() const;

    private:
        OCILayerBudget& budget_;
        std::uint64_t end_ = 0;         // one past the last byte charged
        std::uint64_t regions_ = 0;     // runs of blocks not adjoining the run before
        std::uint64_t blocks_ = 0;      // data blocks charged
        std::uint64_t treeBlocks_ = 0;  // extent tree blocks charged
    };

private:
    void countEntries(std::uint64_t count);
    void chargeBytes(std::uint64_t bytes);
    void chargeInode();

    std::uint64_t capacityBytes_;
    std::uint64_t remainingBytes_;
    std::uint64_t inodeCount_;
    std::uint64_t usableInodes_;
    std::uint64_t remainingInodes_;
    std::uint64_t remainingHardLinks_;
    std::uint64_t entryLimit_;
    std::uint64_t entriesRead_ = 0;
    std::uint64_t dataLimit_;
    std::uint64_t dataRead_ = 0;
    std::uint64_t attributeBytesHeld_ = 0;
};

}  // namespace nz
