/*
 * Appends directory entries into the last block of a directory and keeps that block in memory
 * between calls. When the directory changes, add reads and holds that directory's last block
 * (holdLastBlock). It then fits each name into the room after the block's final entry
 * (addToBlock). When the block is full, it writes the block and hangs a fresh one at the
 * directory's end (appendBlock). The held block, its physical number and the dirty flag are shared
 * state, and flush must run before the image is finished. Directories whose last block cannot be
 * held go through ext2fs_link instead.
 */
#include "Runtime/VirtualMachineImage/ExtFilesystemDirectoryAppender.hpp"

#include <cstring>
#include <memory>

#include "Runtime/VirtualMachineImage/ExtFilesystemLibraryError.hpp"

namespace nz {

namespace {

void check(errcode_t code, const std::string& what) { checkExtFilesystem(code, what); }

std::string shown(std::string_view path) { return shownImagePath(path); }

void setRecordLength(ext2_filsys filesystem, ext2_dir_entry* entry, unsigned length) {
    check(ext2fs_set_rec_len(filesystem, length, entry), "write a directory entry");
}

void fillEntry(ext2_filsys filesystem, ext2_dir_entry* entry, const std::string& name, ext2_ino_t inodeNumber,
               int fileType) {
    entry->inode = inodeNumber;
    ext2fs_dirent_set_name_len(entry, static_cast<int>(name.size()));
    ext2fs_dirent_set_file_type(entry, ext2fs_has_feature_filetype(filesystem->super) ? fileType : 0);
    std::memcpy(entry->name, name.data(), name.size());
}

// Puts the name into the room after a directory block's last entry; false when there is none.
bool addToBlock(ext2_filsys filesystem, char* block, const std::string& name, ext2_ino_t inodeNumber, int fileType) {
    // With metadata checksums the block ends in a checksum tail, which the walk must neither count
    // as an entry nor split.
    const unsigned end = filesystem->blocksize - (ext2fs_has_feature_metadata_csum(filesystem->super)
                                                      ? static_cast<unsigned>(sizeof(struct ext2_dir_entry_tail))
                                                      : 0u);
    unsigned offset = 0, last = 0, length = 0;
    // Follows the chain of record lengths to the last entry; each length is checked so a damaged
    // block stops with an error instead of reading past end.
    while (offset < end) {
        auto* entry = reinterpret_cast<ext2_dir_entry*>(block + offset);
        check(ext2fs_get_rec_len(filesystem, entry, &length), "read a directory entry");
        if (length < EXT2_DIR_ENTRY_HEADER_LEN || length % 4 != 0 || offset + length > end) {
            check(EXT2_ET_DIR_CORRUPTED, "read a directory block");
        }
        last = offset;
        offset += length;
    }
    auto* entry = reinterpret_cast<ext2_dir_entry*>(block + last);
    // A record covers the 8-byte header plus the name, rounded up to 4: a 10-byte name needs 20.
    const auto needed = static_cast<unsigned>(EXT2_DIR_REC_LEN(static_cast<int>(name.size())));
    // An unused last entry (inode 0) is taken whole, as in a block that holds no names yet.
    if (entry->inode == 0) {
        if (length < needed) return false;
        fillEntry(filesystem, entry, name, inodeNumber, fileType);
        return true;
    }
    // Otherwise the last entry is cut to what its own name needs and the rest goes to the new one:
    // a last entry at 4000 with length 96 and a 5-byte name keeps 16, and the new entry starts at
    // 4016 with length 80.
    const auto used = static_cast<unsigned>(EXT2_DIR_REC_LEN(ext2fs_dirent_name_len(entry)));
    if (length < used + needed) return false;
    setRecordLength(filesystem, entry, used);
    auto* added = reinterpret_cast<ext2_dir_entry*>(block + last + used);
    setRecordLength(filesystem, added, length - used);
    fillEntry(filesystem, added, name, inodeNumber, fileType);
    return true;
}

// ext2fs_free_mem takes the address of the pointer, so it is wrapped to serve as a unique_ptr
// deleter.
struct BlockDeleter {
    void operator()(char* block) const { ext2fs_free_mem(&block); }
};

}  // namespace

ExtFilesystemDirectoryAppender::ExtFilesystemDirectoryAppender(ext2_filsys filesystem)
    : filesystem_(filesystem), block_(filesystem->blocksize) {}

void ExtFilesystemDirectoryAppender::add(ext2_ino_t directory, const std::string& name, ext2_ino_t inodeNumber,
                                         int fileType, const std::string& path) {
    // Only a change of directory reads from disk; names for the held directory go straight into
    // block_.
    if (directory != directory_) {
        flush();
        if (!holdLastBlock(directory, path)) {
            linkThroughLibrary(directory, name, inodeNumber, fileType, path);
            return;
        }
    }
    // The full block is written before appendBlock overwrites block_ and physical_; the name then
    // goes into the fresh block.
    if (!addToBlock(filesystem_, block_.data(), name, inodeNumber, fileType)) {
        writeHeldBlock();
        appendBlock(path);
        addToBlock(filesystem_, block_.data(), name, inodeNumber, fileType);
    }
    dirty_ = true;
}

void ExtFilesystemDirectoryAppender::flush() {
    writeHeldBlock();
    // Zero makes the next add read its directory's last block from disk again.
    directory_ = 0;
}

void ExtFilesystemDirectoryAppender::writeHeldBlock() {
    if (dirty_) {
        // The directory's inode number is passed so the block's checksum can be computed for that
        // directory.
        check(ext2fs_write_dir_block4(filesystem_, physical_, block_.data(), 0, directory_), "write a directory block");
    }
    dirty_ = false;
}

bool ExtFilesystemDirectoryAppender::holdLastBlock(ext2_ino_t directory, const std::string& path) {
    struct ext2_inode inode {};
    check(ext2fs_read_inode(filesystem_, directory, &inode), "read the directory of " + shown(path));
    const auto size = EXT2_I_SIZE(&inode);
    // Indexed and inline directories, and sizes that are not a whole number of blocks, are left to
    // ext2fs_link.
    if ((inode.i_flags & (EXT2_INDEX_FL | EXT4_INLINE_DATA_FL)) != 0 || size < filesystem_->blocksize ||
        size % filesystem_->blocksize != 0) {
        return false;
    }
    blk64_t physical = 0;
    // Maps the last logical block: a size of 12288 with 4096-byte blocks gives logical 2; physical
    // 0 means a hole with nothing to read.
    check(
        ext2fs_bmap2(filesystem_, directory, &inode, nullptr, 0, size / filesystem_->blocksize - 1, nullptr, &physical),
        "read the directory of " + shown(path));
    if (physical == 0) return false;
    check(ext2fs_read_dir_block4(filesystem_, physical, block_.data(), 0, directory),
          "read the directory of " + shown(path));
    directory_ = directory;
    physical_ = physical;
    return true;
}

void ExtFilesystemDirectoryAppender::appendBlock(const std::string& path) {
    const auto directory = directory_;
    const auto failed = "grow the directory of " + shown(path);
    char* fresh = nullptr;
    check(ext2fs_new_dir_block(filesystem_, 0, 0, &fresh), failed);
    const std::unique_ptr<char, BlockDeleter> freshBlock(fresh);
    struct ext2_inode inode {};
    check(ext2fs_read_inode(filesystem_, directory, &inode), failed);
    const auto size = EXT2_I_SIZE(&inode);
    // The new block's logical number is the old block count; the size is raised first, then
    // ext2fs_fallocate backs that one block with an initialised physical block.
    const blk64_t logical = size / filesystem_->blocksize;
    check(ext2fs_inode_size_set(filesystem_, &inode, size + filesystem_->blocksize), failed);
    check(ext2fs_fallocate(filesystem_, EXT2_FALLOCATE_FORCE_INIT, directory, &inode, ~0ULL, logical, 1), failed);
    check(ext2fs_write_inode(filesystem_, directory, &inode), failed);
    blk64_t physical = 0;
    check(ext2fs_bmap2(filesystem_, directory, &inode, nullptr, 0, logical, nullptr, &physical), failed);
    // The fresh block becomes the held one; add marks it dirty once the name is in.
    std::memcpy(block_.data(), fresh, block_.size());
    physical_ = physical;
}

void ExtFilesystemDirectoryAppender::linkThroughLibrary(ext2_ino_t directory, const std::string& name,
                                                        ext2_ino_t inodeNumber, int fileType, const std::string& path) {
    auto linked = ext2fs_link(filesystem_, directory, name.c_str(), inodeNumber, fileType);
    // A directory with no room is expanded by a block and linked once more; any other failure is
    // thrown.
    if (linked == EXT2_ET_DIR_NO_SPACE) {
        check(ext2fs_expand_dir(filesystem_, directory), "grow the directory of " + shown(path));
        linked = ext2fs_link(filesystem_, directory, name.c_str(), inodeNumber, fileType);
    }
    check(linked, "link " + shown(path));
}

}  // namespace nz
