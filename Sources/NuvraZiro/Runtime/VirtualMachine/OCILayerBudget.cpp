/*
 * Tracks what unpacking image layers will cost a disk of fixed bytes and inodes, and throws
 * VirtualMachineImageError as soon as any limit would be passed. Directories, symbolic links and
 * files each take an inode and their directory record. Hard links take only the record, from a
 * count of their own that starts at the inodes left after the reserved ones. FileData charges a
 * file's data blocks and extent-tree blocks as its writes arrive. countEntry caps the entries read
 * across all layers at twice the inode count.
 */
#include "Runtime/VirtualMachine/OCILayerBudget.hpp"

#include <algorithm>
#include <string>

#include "Runtime/VirtualMachine/ExtFilesystemBuilder.hpp"
#include "Runtime/VirtualMachine/VirtualMachineImageError.hpp"

namespace nz {

namespace {

constexpr std::uint64_t blockBytes = ExtFilesystemBuilder::blockBytes;
// ext4 keeps inodes 1 to 10 for itself and gives 11 to lost+found.
constexpr std::uint64_t reservedInodes = 11;
// Targets shorter than this live in the inode itself.
constexpr std::size_t inlineSymbolicLinkBytes = 60;
// The inode holds four extents, a block of the tree 340 more; one extent spans at most 32,768
// blocks.
constexpr std::uint64_t inodeExtents = 4;
constexpr std::uint64_t extentsPerBlock = 340;
constexpr std::uint64_t blocksPerExtent = 32768;

// A directory record is 8 bytes and the name, in steps of 4; hashed directories split full
// blocks in half, so a block may hold only half of what fits.
std::uint64_t nameBytes(std::string_view name) { return 2 * ((8 + name.size() + 3) / 4 * 4); }

// Example: up to 4 extents cost no block, 5 to 344 cost one, and 345 cost two.
std::uint64_t extentBlocks(std::uint64_t extents) {
    return extents <= inodeExtents ? 0 : (extents - inodeExtents + extentsPerBlock - 1) / extentsPerBlock;
}

}  // namespace

OCILayerBudget::OCILayerBudget(std::uint64_t capacityBytes, std::uint64_t inodeCount)
    : capacityBytes_(capacityBytes),
      remainingBytes_(capacityBytes),
      inodeCount_(inodeCount),
      remainingInodes_(inodeCount > reservedInodes ? inodeCount - reservedInodes : 0),
      remainingHardLinks_(remainingInodes_),
      entryLimit_(2 * inodeCount) {
    // The root's inode is among the reserved ones, so only its block is charged.
    chargeBytes(blockBytes);  // the root directory
}

void OCILayerBudget::chargeBytes(std::uint64_t bytes) {
    // Checked before subtracting, so remainingBytes_ never wraps below zero and is left unchanged
    // when this throws.
    if (bytes > remainingBytes_) {
        throw VirtualMachineImageError("the image's layers unpack to more than the disk's " +
                                       std::to_string(capacityBytes_) + " bytes");
    }
    remainingBytes_ -= bytes;
}

void OCILayerBudget::chargeInode() {
    if (remainingInodes_ == 0) {
        throw VirtualMachineImageError("the image's layers hold more entries than the disk's " +
                                       std::to_string(inodeCount_) + " inodes");
    }
    --remainingInodes_;
}

void OCILayerBudget::countEntry() {
    // entriesRead_ rises by one per call up to entryLimit_, and the call after that throws.
    if (entriesRead_ == entryLimit_) {
        throw VirtualMachineImageError("the image's layers hold more than " + std::to_string(entryLimit_) +
                                       " entries in all, twice the disk's " + std::to_string(inodeCount_) + " inodes");
    }
    ++entriesRead_;
}

void OCILayerBudget::chargeDirectory(std::string_view name) {
    chargeInode();
    chargeBytes(nameBytes(name) + blockBytes);
}

void OCILayerBudget::chargeSymbolicLink(std::string_view name, std::size_t targetBytes) {
    chargeInode();
    chargeBytes(nameBytes(name) + (targetBytes < inlineSymbolicLinkBytes ? 0 : blockBytes));
}

void OCILayerBudget::chargeFile(std::string_view name) {
    chargeInode();
    chargeBytes(nameBytes(name));
}

void OCILayerBudget::chargeHardLink(std::string_view name) {
    if (remainingHardLinks_ == 0) {
        throw VirtualMachineImageError("the image's layers hold more hard links than the disk's " +
                                       std::to_string(inodeCount_) + " inodes");
    }
    --remainingHardLinks_;
    chargeBytes(nameBytes(name));
}

// end_ is one past the furthest byte charged so far. A write that starts at or past end_ skips the
// block that holds end_ - 1, which is already paid for. It opens a new extent region only when it
// leaves a gap of at least one block. Example, in block indices: a write of block 0 and then one
// starting at block 1 gives charged = 0, so there is no new region and one new block. A write
// starting at block 3 adds a region.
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
    // Zero when the whole write falls in the block that is already charged.
    const auto blocks = last >= first ? last - first + 1 : 0;
    blocks_ += blocks;
    // Each 32,768 data blocks count as one extra extent on top of the regions. Tree blocks only
    // ever grow, and only the increase is charged.
    const auto treeBlocks = extentBlocks(regions_ + blocks_ / blocksPerExtent);
    const auto newTreeBlocks = treeBlocks > treeBlocks_ ? treeBlocks - treeBlocks_ : 0;
    treeBlocks_ += newTreeBlocks;
    budget_.chargeBytes((blocks + newTreeBlocks) * blockBytes);
    end_ = std::max(end_, offset + size);
}

}  // namespace nz
