#include "Runtime/VirtualMachineImage/OCILayerBudget.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "Runtime/VirtualMachineImage/ExtFilesystemBuilder.hpp"
#include "Runtime/VirtualMachineImage/ExtendedAttributeRules.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"

namespace nz {

namespace {

constexpr std::uint64_t blockBytes = ExtFilesystemBuilder::blockBytes;
// ext4 keeps inodes 1 to 10 for itself and gives 11 to lost+found.
constexpr std::uint64_t reservedInodes = 11;
// Targets shorter than this live in the inode itself.
constexpr std::size_t inlineSymbolicLinkBytes = 60;
// The inode holds four entries of a file's extent tree, each block of it 340. libext2fs appends
// to a full block by moving its last entry into a new one, so each full block holds 339. One
// extent spans at most 32,767 blocks as libext2fs writes them (mkfs.ext4 writes no unwritten
// extents). Measured with mkfs.ext4 -d (e2fsprogs 1.47.0).
constexpr std::uint64_t inodeExtents = 4;
constexpr std::uint64_t fullBlockExtents = 339;
constexpr std::uint64_t blocksPerExtent = 32767;
// More than the levels of any file's tree: 339^4 leaves hold more extents than ext4's largest
// file has blocks. At one extent a tree grows by at most a block a level.
constexpr std::uint64_t deepestTree = 5;
constexpr std::uint64_t blocksPerGroup = 32768;

// What the attributes held for the disk image may take in memory: far beyond what real images
// carry (a few capabilities), far below what one block per inode would allow.
constexpr std::uint64_t attributeMemoryLimit = 32ull << 20;
// Making a directory and removing it again costs the host about four times what an entry that
// makes a file does.
constexpr std::uint64_t madeDirectoryEntries = 4;

// What holding them in memory costs, their strings and the records around them.
std::uint64_t heldAttributeBytes(const std::vector<ExtendedAttribute>& attributes) {
    std::uint64_t total = 64;
    for (const auto& attribute : attributes) total += 80 + attribute.name.size() + attribute.value.size();
    return total;
}

std::uint64_t attributeBlockBytes(const std::vector<ExtendedAttribute>& attributes) {
    return ExtendedAttributeRules::needBlock(attributes) ? blockBytes : 0;
}

// A directory record is 8 bytes and the name, in steps of 4, and half as much again. mkfs.ext4
// and the disk build fill a directory's blocks in order, without an index: a block ends before
// a record it cannot hold, so each but the last holds at least 3,797 bytes of records (4,084
// less the longest record, and the first block's "." and ".."). Half as much again fills a
// block by then, and from a directory's fifth block on leaves room for the blocks of its
// extent tree too, should its blocks lie apart.
std::uint64_t nameBytes(std::string_view name) {
    const std::uint64_t record = (8 + name.size() + 3) / 4 * 4;
    return record + record / 2;
}

// The blocks of a tree over that many entries: leaves, then index blocks over them, level by
// level, until the inode holds what is left.
std::uint64_t treeBlocks(std::uint64_t entries) {
    std::uint64_t blocks = 0;
    while (entries > inodeExtents) {
        entries = (entries - 1 + fullBlockExtents - 1) / fullBlockExtents;
        blocks += entries;
    }
    return blocks;
}

// mkfs.ext4 makes each tree block while it copies the file in, between its data blocks: one that
// lands within a run of data splits it into one extent more.
std::uint64_t treeBlocksAmongData(std::uint64_t runs) {
    std::uint64_t tree = 0;
    for (auto next = treeBlocks(runs); next != tree; next = treeBlocks(runs + tree)) tree = next;
    return tree;
}

// The tree of a file whose data lies in that many runs. mkfs.ext4 leaves blocks of zeros out: a
// run of them within the data makes one extent more but saves a block, so where the tree would
// grow by more than a block at that extent, the excess is charged. The charge then grows by at
// most a block an extent, and a run split by blocks taken before the file costs at most the
// block kept for it (splitReserveBytes).
std::uint64_t extentTreeBlocks(std::uint64_t runs) {
    std::uint64_t most = 0;
    for (std::uint64_t split = 0; split <= deepestTree; ++split) {
        const auto tree = treeBlocksAmongData(runs + split);
        if (tree > split) most = std::max(most, tree - split);
    }
    return most;
}

// mkfs.ext4 fills the disk in order, so a file's run of data is split, besides by its tree's own
// blocks, only where it meets blocks taken before it: at the start of a group (the file system's
// own, or data begun in that group) and at the disk's end. Each such split costs at most a block.
std::uint64_t splitReserveBytes(std::uint64_t capacityBytes) {
    return ((capacityBytes / blockBytes + blocksPerGroup - 1) / blocksPerGroup + 1) * blockBytes;
}

}  // namespace

OCILayerBudget::OCILayerBudget(const ExtFilesystemCapacity& disk)
    : capacityBytes_(disk.bytes),
      remainingBytes_(disk.bytes),
      inodeCount_(disk.inodes),
      usableInodes_(disk.inodes > reservedInodes ? disk.inodes - reservedInodes : 0),
      remainingInodes_(usableInodes_),
      remainingHardLinks_(usableInodes_),
      entryLimit_(disk.inodes > std::numeric_limits<std::uint64_t>::max() / 2
                      ? std::numeric_limits<std::uint64_t>::max()
                      : 2 * disk.inodes),
      dataLimit_(disk.bytes > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                            : 2 * disk.bytes) {
    chargeBytes(disk.formatBytes);
    chargeBytes(splitReserveBytes(disk.bytes));
}

void OCILayerBudget::chargeBytes(std::uint64_t bytes) {
    if (bytes > remainingBytes_) throw VirtualMachineImageError(moreBytesThanTheDisk(capacityBytes_));
    remainingBytes_ -= bytes;
}

void OCILayerBudget::chargeInode() {
    if (remainingInodes_ == 0) throw VirtualMachineImageError(moreEntriesThanTheDisk(inodeCount_));
    --remainingInodes_;
}

OCILayerBudget::Books OCILayerBudget::books() const {
    return {capacityBytes_ - remainingBytes_, usableInodes_ - remainingInodes_, usableInodes_ - remainingHardLinks_,
            attributeBytesHeld_};
}

void OCILayerBudget::countEntry() { countEntries(1); }

void OCILayerBudget::countMadeDirectory() { countEntries(madeDirectoryEntries); }

void OCILayerBudget::countEntries(std::uint64_t count) {
    if (count > entryLimit_ - entriesRead_) {
        throw VirtualMachineImageError("the image's layers hold more than " + std::to_string(entryLimit_) +
                                       " entries in all, twice the disk's " + std::to_string(inodeCount_) + " inodes");
    }
    entriesRead_ += count;
}

void OCILayerBudget::countData(std::uint64_t bytes) {
    if (bytes > dataLimit_ - dataRead_) {
        throw VirtualMachineImageError("the image's layers hold more than " + std::to_string(dataLimit_) +
                                       " bytes of data in all, twice the disk's " + std::to_string(capacityBytes_) +
                                       " bytes");
    }
    dataRead_ += bytes;
}

std::uint64_t OCILayerBudget::chargeDirectory(std::string_view name) {
    chargeInode();
    chargeBytes(nameBytes(name) + blockBytes);
    return blockBytes;
}

std::uint64_t OCILayerBudget::chargeSymbolicLink(std::string_view name, std::size_t targetBytes) {
    chargeInode();
    const std::uint64_t target = targetBytes < inlineSymbolicLinkBytes ? 0 : blockBytes;
    chargeBytes(nameBytes(name) + target);
    return target;
}

std::uint64_t OCILayerBudget::chargeFile(std::string_view name) {
    chargeInode();
    chargeBytes(nameBytes(name));
    return 0;
}

void OCILayerBudget::chargeExtendedAttributes(const std::vector<ExtendedAttribute>& attributes, bool blockHeld) {
    const auto held = heldAttributeBytes(attributes);
    if (held > attributeMemoryLimit - attributeBytesHeld_) {
        throw VirtualMachineImageError("the image's layers carry more than " + std::to_string(attributeMemoryLimit) +
                                       " bytes of extended attributes");
    }
    if (!blockHeld) chargeBytes(attributeBlockBytes(attributes));
    attributeBytesHeld_ += held;
}

void OCILayerBudget::releaseExtendedAttributes(const std::vector<ExtendedAttribute>& attributes, bool blockHeld) {
    attributeBytesHeld_ -= std::min(attributeBytesHeld_, heldAttributeBytes(attributes));
    if (!blockHeld) remainingBytes_ += attributeBlockBytes(attributes);
}

void OCILayerBudget::releaseName(std::string_view name) { remainingBytes_ += nameBytes(name); }

void OCILayerBudget::releaseInode(std::uint64_t bytes) {
    ++remainingInodes_;
    remainingBytes_ += bytes;
}

void OCILayerBudget::releaseHardLink() { ++remainingHardLinks_; }

void OCILayerBudget::chargeHardLink(std::string_view name) {
    if (remainingHardLinks_ == 0) {
        throw VirtualMachineImageError("the image's layers hold more hard links than the disk's " +
                                       std::to_string(inodeCount_) + " inodes");
    }
    --remainingHardLinks_;
    chargeBytes(nameBytes(name));
}

std::uint64_t OCILayerBudget::FileData::bytes() const { return (blocks_ + treeBlocks_) * blockBytes; }

void OCILayerBudget::FileData::charge(std::uint64_t offset, std::uint64_t size) {
    if (size == 0) return;
    auto first = offset / blockBytes;
    const auto last = (offset + size - 1) / blockBytes;
    if (end_ > 0 && offset >= end_) {
        const auto charged = (end_ - 1) / blockBytes;
        if (first > charged + 1) ++regions_;
        if (first == charged) ++first;
    } else {
        ++regions_;
    }
    const auto blocks = last >= first ? last - first + 1 : 0;
    blocks_ += blocks;
    const auto tree = extentTreeBlocks(regions_ + blocks_ / blocksPerExtent);
    const auto newTreeBlocks = tree > treeBlocks_ ? tree - treeBlocks_ : 0;
    treeBlocks_ += newTreeBlocks;
    budget_.chargeBytes((blocks + newTreeBlocks) * blockBytes);
    end_ = std::max(end_, offset + size);
}

}  // namespace nz
