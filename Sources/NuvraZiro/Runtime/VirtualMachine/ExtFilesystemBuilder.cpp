/*
 * Builds an ext4 image without privileges in three stages: a sparse file of the requested size,
 * mkfs.ext4 copying a directory tree into it, then libext2fs editing the image in place. The edit
 * walks the copied tree from the root, giving each inode the owner, group and permission bits its
 * entry declares and root-owned 0755 to undeclared directories, and afterwards creates every
 * declared character or block device node. libext2fs error codes become VirtualMachineImageError
 * through check, with paths shortened by shown.
 */
#include "Runtime/VirtualMachine/ExtFilesystemBuilder.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

// Brings com_err.h and ext2_err.h in with C linkage; included on their own they lack it.
#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachine/VirtualMachineImageError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/Subprocess.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

constexpr ExtFilesystemEntry undeclaredDirectory{0, 0, 040755};

// Keeps at most the final 2000 characters of the trimmed text, so long mkfs.ext4 error output
// still yields a bounded message.
std::string lastLines(const std::string& text) {
    const auto trimmed = trimmingWhitespaceAndNewlines(text);
    return trimmed.size() > 2000 ? trimmed.substr(trimmed.size() - 2000) : trimmed;
}

// Paths from the image can be long and hold anything but NUL: messages show their start only.
std::string shown(std::string_view path) {
    // The root, passed as "", shows as "/"; a 300-byte path shows its first 200 bytes followed by
    // "...".
    return "/" + std::string(path.substr(0, 200)) + (path.size() > 200 ? "..." : "");
}

void check(errcode_t code, const std::string& what) {
    if (code == 0) return;
    // The ext2 error table is registered once, on the first failure, so error_message can turn the
    // code into text.
    static const bool tableAdded = [] {
        initialize_ext2_error_table();
        return true;
    }();
    (void)tableAdded;
    throw VirtualMachineImageError("cannot " + what + " in the disk image: " + error_message(code));
}

struct FilesystemDeleter {
    void operator()(struct struct_ext2_filsys* filesystem) const { ext2fs_free(filesystem); }
};
using Filesystem = std::unique_ptr<struct struct_ext2_filsys, FilesystemDeleter>;

void setAttributes(ext2_filsys filesystem, ext2_ino_t inodeNumber, const ExtFilesystemEntry& entry,
                   std::string_view path) {
    struct ext2_inode inode {};
    check(ext2fs_read_inode(filesystem, inodeNumber, &inode), "read " + shown(path));
    // A 32-bit ID is split across two 16-bit fields: uid 100000 (0x186A0) stores 0x86A0 in i_uid
    // and 0x1 in the high half.
    inode.i_uid = static_cast<__u16>(entry.userID & 0xffff);
    ext2fs_set_i_uid_high(inode, static_cast<__u16>(entry.userID >> 16));
    inode.i_gid = static_cast<__u16>(entry.groupID & 0xffff);
    ext2fs_set_i_gid_high(inode, static_cast<__u16>(entry.groupID >> 16));
    // The type stays what mkfs.ext4 made from the tree; only the permission bits come from the image.
    inode.i_mode = static_cast<__u16>((inode.i_mode & LINUX_S_IFMT) | (entry.mode & 07777));
    check(ext2fs_write_inode(filesystem, inodeNumber, &inode), "write " + shown(path));
}

struct Child {
    ext2_ino_t inodeNumber;
    std::string name;
};

struct Listing {
    std::vector<Child> children;
    bool failed = false;
};

// Called by ext2fs_dir_iterate2 for each entry; skips . and .. and copies name and inode number.
// An allocation failure cannot propagate through the C iteration, so it is recorded and the walk
// aborted; the caller rethrows it.
int collectChild(ext2_ino_t, int entryKind, struct ext2_dir_entry* directoryEntry, int, int, char*, void* context) {
    auto* listing = static_cast<Listing*>(context);
    if (entryKind == DIRENT_DOT_FILE || entryKind == DIRENT_DOT_DOT_FILE) return 0;
    try {
        listing->children.push_back(
            {directoryEntry->inode,
             std::string(directoryEntry->name, static_cast<std::size_t>(ext2fs_dirent_name_len(directoryEntry)))});
    } catch (const std::bad_alloc&) {
        listing->failed = true;
        return DIRENT_ABORT;
    }
    return 0;
}

// Walks what mkfs.ext4 copied, from the image itself (no link is followed), and sets each inode's
// declared attributes; directories nobody declared become root-owned 0755.
void setDeclaredAttributes(ext2_filsys filesystem, const std::map<std::string, ExtFilesystemEntry>& entries) {
    const auto root = entries.find("");
    setAttributes(filesystem, EXT2_ROOT_INO, root != entries.end() ? root->second : undeclaredDirectory, "");
    // An explicit stack replaces recursion, so deep trees cannot exhaust the call stack; each
    // directory is listed in full before any child inode is read or written.
    std::vector<std::pair<ext2_ino_t, std::string>> directories{{EXT2_ROOT_INO, ""}};
    while (!directories.empty()) {
        const auto [directoryNumber, directoryPath] = std::move(directories.back());
        directories.pop_back();
        Listing listing;
        check(ext2fs_dir_iterate2(filesystem, directoryNumber, 0, nullptr, collectChild, &listing),
              "list " + shown(directoryPath));
        if (listing.failed) throw std::bad_alloc();
        for (auto& child : listing.children) {
            std::string path = directoryPath.empty() ? child.name : directoryPath + "/" + child.name;
            const auto declared = entries.find(path);
            // mkfs.ext4 makes lost+found itself; it is not part of the image.
            if (declared == entries.end() && directoryPath.empty() && child.name == "lost+found") continue;
            struct ext2_inode inode {};
            check(ext2fs_read_inode(filesystem, child.inodeNumber, &inode), "read " + shown(path));
            const bool isDirectory = LINUX_S_ISDIR(inode.i_mode);
            // A declared entry gets its declared attributes whatever its type; an undeclared file
            // or link keeps what mkfs.ext4 gave it, while an undeclared directory becomes
            // root-owned 0755.
            if (declared != entries.end()) {
                setAttributes(filesystem, child.inodeNumber, declared->second, path);
            } else if (isDirectory) {
                setAttributes(filesystem, child.inodeNumber, undeclaredDirectory, path);
            }
            // Only directories are descended, and a symbolic link reads as a link, so it is never
            // followed; an undeclared root-level lost+found was skipped above and its contents are
            // not walked.
            if (isDirectory) directories.emplace_back(child.inodeNumber, std::move(path));
        }
    }
}

// Resolves a directory of the image one name at a time, refusing anything that is not a directory.
ext2_ino_t directoryInode(ext2_filsys filesystem, std::string_view directory, std::string_view devicePath) {
    // The empty directory of a top-level device node returns the root; for "dev/null" only "dev"
    // is looked up.
    ext2_ino_t current = EXT2_ROOT_INO;
    std::size_t start = 0;
    while (start < directory.size()) {
        auto end = directory.find('/', start);
        if (end == std::string_view::npos) end = directory.size();
        const auto name = directory.substr(start, end - start);
        ext2_ino_t next = 0;
        const auto found =
            ext2fs_lookup(filesystem, current, name.data(), static_cast<int>(name.size()), nullptr, &next);
        if (found == EXT2_ET_FILE_NOT_FOUND) {
            throw VirtualMachineImageError("the directory of device node " + shown(devicePath) + " is missing");
        }
        check(found, "look up " + shown(devicePath));
        struct ext2_inode inode {};
        check(ext2fs_read_inode(filesystem, next, &inode), "read " + shown(devicePath));
        // Each step's inode must be a directory, so a component that is a symbolic link stops the
        // walk instead of being followed.
        if (!LINUX_S_ISDIR(inode.i_mode)) {
            throw VirtualMachineImageError("device node " + shown(devicePath) + " lies beneath a link or a file");
        }
        current = next;
        start = end + 1;
    }
    return current;
}

// A device node as the kernel reads it back: numbers below 256 in the old encoding in the first
// block slot, larger ones (12-bit major, 20-bit minor) in the new encoding in the second.
void makeDeviceNode(ext2_filsys filesystem, const std::string& path, const ExtFilesystemEntry& entry) {
    if (entry.deviceMajor > 0xfff || entry.deviceMinor > 0xfffff) {
        throw VirtualMachineImageError("device node " + shown(path) + " has numbers beyond what ext4 holds");
    }
    const auto slash = path.rfind('/');
    const std::string_view directory =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The name is checked before any lookup or allocation, so an overlong name leaves the image
    // unchanged.
    if (name.size() > EXT2_NAME_LEN)
        throw VirtualMachineImageError("device node " + shown(path) + " has too long a name");
    const auto parent = directoryInode(filesystem, directory, path);
    ext2_ino_t existing = 0;
    // An existing entry of that name, of any type, is refused rather than replaced.
    if (ext2fs_lookup(filesystem, parent, name.data(), static_cast<int>(name.size()), nullptr, &existing) == 0) {
        throw VirtualMachineImageError("device node " + shown(path) + " is already in the image");
    }

    const bool character = (entry.mode & S_IFMT) == S_IFCHR;
    ext2_ino_t inodeNumber = 0;
    // ext2fs_new_inode only picks a free number near the parent; the bitmaps and counts change
    // through ext2fs_inode_alloc_stats2 below.
    check(ext2fs_new_inode(filesystem, parent, static_cast<int>(entry.mode), nullptr, &inodeNumber),
          "allocate " + shown(path));
    const int fileType = character ? EXT2_FT_CHRDEV : EXT2_FT_BLKDEV;
    auto linked = ext2fs_link(filesystem, parent, name.c_str(), inodeNumber, fileType);
    // A full directory is grown once with ext2fs_expand_dir and the link retried; a second failure
    // throws through check.
    if (linked == EXT2_ET_DIR_NO_SPACE) {
        check(ext2fs_expand_dir(filesystem, parent), "grow the directory of " + shown(path));
        linked = ext2fs_link(filesystem, parent, name.c_str(), inodeNumber, fileType);
    }
    check(linked, "link " + shown(path));
    // Marks the inode used, as a non-directory (0), so later allocations do not hand it out again.
    ext2fs_inode_alloc_stats2(filesystem, inodeNumber, +1, 0);

    struct ext2_inode inode {};
    inode.i_mode = static_cast<__u16>((character ? LINUX_S_IFCHR : LINUX_S_IFBLK) | (entry.mode & 07777));
    inode.i_uid = static_cast<__u16>(entry.userID & 0xffff);
    ext2fs_set_i_uid_high(inode, static_cast<__u16>(entry.userID >> 16));
    inode.i_gid = static_cast<__u16>(entry.groupID & 0xffff);
    ext2fs_set_i_gid_high(inode, static_cast<__u16>(entry.groupID >> 16));
    inode.i_atime = inode.i_ctime = inode.i_mtime = static_cast<__u32>(std::time(nullptr));
    inode.i_links_count = 1;
    // Old encoding: major 1, minor 3 stores 1 * 256 + 3 = 259 in i_block[0]. New encoding: major
    // 8, minor 300 stores 44 | 2048 | (256 << 12) = 1050668 in i_block[1].
    if (entry.deviceMajor < 256 && entry.deviceMinor < 256) {
        inode.i_block[0] = entry.deviceMajor * 256 + entry.deviceMinor;
    } else {
        inode.i_block[1] = (entry.deviceMinor & 0xff) | (entry.deviceMajor << 8) | ((entry.deviceMinor & ~0xffu) << 12);
    }
    check(ext2fs_write_new_inode(filesystem, inodeNumber, &inode), "write " + shown(path));
}

}  // namespace

ExtFilesystemBuilder::ExtFilesystemBuilder(std::string makeFilesystemPath)
    : makeFilesystemPath_(std::move(makeFilesystemPath)) {}

ExtFilesystemBuilder ExtFilesystemBuilder::system() { return ExtFilesystemBuilder("/usr/sbin/mkfs.ext4"); }

// One inode per bytesPerInode bytes, rounded down, but never fewer than 64, even for a tiny
// capacity.
std::uint64_t ExtFilesystemBuilder::inodeCount(std::uint64_t capacityBytes) {
    return std::max<std::uint64_t>(capacityBytes / bytesPerInode, 64);
}

void ExtFilesystemBuilder::build(const std::filesystem::path& tree,
                                 const std::map<std::string, ExtFilesystemEntry>& entries,
                                 const std::filesystem::path& destination, std::uint64_t capacityBytes) const {
    {
        // The scope closes the descriptor before mkfs.ext4 opens the file; ftruncate sets
        // capacityBytes without writing data, so the file stays sparse where the file system
        // supports it.
        const FileDescriptor file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file) throw PlatformFileError("create", destination.string(), errno);
        if (::ftruncate(file.get(), static_cast<off_t>(capacityBytes)) != 0) {
            throw PlatformFileError("size", destination.string(), errno);
        }
    }
    Subprocess::Options options;
    options.executablePath = makeFilesystemPath_;
    // -q silences progress, -F lets mkfs.ext4 work on a regular file, -b sets the block size, -N
    // the inode count, and -d copies the tree in.
    options.arguments = {"-q",
                         "-F",
                         "-b",
                         std::to_string(blockBytes),
                         "-N",
                         std::to_string(inodeCount(capacityBytes)),
                         "-d",
                         tree.string(),
                         destination.string()};
    const auto made = Subprocess::run(options);
    // A run counts only when it exited normally with status 0; the message carries the tool's file
    // name, the status and the end of its error output.
    if (made.termination.status != 0 || made.termination.reason != Subprocess::Termination::Reason::exit) {
        throw VirtualMachineImageError(std::filesystem::path(makeFilesystemPath_).filename().string() +
                                       " exited with " + std::to_string(made.termination.status) + ": " +
                                       lastLines(made.standardError));
    }

    ext2_filsys opened = nullptr;
    check(ext2fs_open(destination.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &opened),
          "open the file system");
    Filesystem filesystem(opened);
    // The allocation bitmaps must be loaded before makeDeviceNode allocates and marks inodes.
    check(ext2fs_read_bitmaps(filesystem.get()), "read the allocation bitmaps");
    // Attributes are set before device nodes exist, so the walk never visits them; makeDeviceNode
    // writes their attributes itself, and each node's directory must already come from the tree.
    setDeclaredAttributes(filesystem.get(), entries);
    // Device nodes exist only in the image: an unprivileged unpack cannot make them.
    for (const auto& [path, entry] : entries) {
        const auto type = entry.mode & S_IFMT;
        if (type == S_IFCHR || type == S_IFBLK) makeDeviceNode(filesystem.get(), path, entry);
    }
    // ext2fs_close frees the handle only once everything is written.
    const auto closed = ext2fs_close(filesystem.get());
    // On success the library has freed the handle, so ownership is released; on failure the
    // unique_ptr still frees it with ext2fs_free.
    if (closed == 0) filesystem.release();
    check(closed, "write the file system");
}

}  // namespace nz
