/*
 * Turns libext2fs error codes into the image's exceptions and messages, and shortens image paths
 * for messages. A failed block or inode allocation becomes ExtFilesystemOutOfRoom so the builder
 * can word it; any other nonzero code becomes a VirtualMachineImageError with libext2fs's text.
 */
#include "Runtime/VirtualMachineImage/ExtFilesystemLibraryError.hpp"

// Brings com_err.h and ext2_err.h in with C linkage; included on their own they lack it.
#include <ext2fs/ext2fs.h>

#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"

namespace nz {

std::string extFilesystemErrorText(long code) {
    // A function-local static is initialized once even when first calls race, so the table is
    // added only once.
    static const bool tableAdded = [] {
        initialize_ext2_error_table();
        return true;
    }();
    (void)tableAdded;
    return error_message(code);
}

void checkExtFilesystem(long code, const std::string& what) {
    if (code == 0) return;
    if (code == EXT2_ET_BLOCK_ALLOC_FAIL) throw ExtFilesystemOutOfRoom{false};
    if (code == EXT2_ET_INODE_ALLOC_FAIL) throw ExtFilesystemOutOfRoom{true};
    throw VirtualMachineImageError("cannot " + what + " in the disk image: " + extFilesystemErrorText(code));
}

std::string shownImagePath(std::string_view path) {
    return "/" + std::string(path.substr(0, 200)) + (path.size() > 200 ? "..." : "");
}

}  // namespace nz
