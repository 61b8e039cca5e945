#pragma once

#include <string>
#include <vector>

// Brings com_err.h and ext2_err.h in with C linkage; included on their own they lack it.
#include <ext2fs/ext2fs.h>

namespace nz {

// Adds names at the end of directories of an open file system. ext2fs_link looks for room from
// a directory's first block on, so linking many names into one directory is quadratic; here only
// the last block is read, kept while names go into the same directory and written once it is
// full or another directory's turn comes, and a new block is appended when it is full. Indexed
// directories find room by hash and inline ones are small: the library's own linking serves
// there. Throws ExtFilesystemOutOfRoom or VirtualMachineImageError.
class ExtFilesystemDirectoryAppender {
public:
    explicit ExtFilesystemDirectoryAppender(ext2_filsys filesystem);

    // path: the name's path in the image, for messages only.
    void add(ext2_ino_t directory, const std::string& name, ext2_ino_t inodeNumber, int fileType,
             const std::string& path);
    // Writes the block held and lets it go; the image is complete only after this.
    void flush();

private:
    void writeHeldBlock();
    bool holdLastBlock(ext2_ino_t directory, const std::string& path);
    // Makes an empty block the directory's last and holds it.
    void appendBlock(const std::string& path);
    void linkThroughLibrary(ext2_ino_t directory, const std::string& name, ext2_ino_t inodeNumber, int fileType,
                            const std::string& path);

    ext2_filsys filesystem_;
    std::vector<char> block_;
    ext2_ino_t directory_ = 0;  // whose last block block_ holds, 0 for none
    blk64_t physical_ = 0;
    bool dirty_ = false;
};

}  // namespace nz
