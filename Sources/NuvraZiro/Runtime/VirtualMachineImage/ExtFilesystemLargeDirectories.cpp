/*
 * Lets mkfs.ext4 copy huge directories quickly and then rebuilds them in the image it made. The
 * constructor walks the entry tree breadth first and records each directory whose name records
 * pass the bucket budget, so directories_ lists parents before children. spread then moves those
 * names on the host into bucket subdirectories, children first, and restore moves them back,
 * parents first, counting any name it cannot move. gather works on the finished file system: it
 * empties each large directory to one block, appends its own names and every bucket's names, frees
 * the buckets, and fixes ".." entries and link counts.
 */
#include "Runtime/VirtualMachineImage/ExtFilesystemLargeDirectories.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>

// Brings com_err.h and ext2_err.h in with C linkage; included on their own they lack it.
#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachineImage/ExtFilesystemDirectoryAppender.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemLibraryError.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/ConfinedDirectory.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/Sleep.hpp"

namespace nz {

namespace {

using Node = ExtFilesystemEntryTree::Node;

// Four blocks of 4,096 bytes hold at least 15,272 bytes of records: each ends before a record
// it cannot hold, at most 260 bytes short, and the first holds "." and ".." too.
constexpr std::uint64_t bucketRecordBytes = 15'000;
// A record for a 255-byte name: (8 + 255 + 3) / 4 * 4 = 264.
constexpr std::uint64_t longestRecord = 264;
constexpr std::string_view bucketPrefix = ".bucket-";
// (15,000 - 264) / 264 + 1 = 55 + 1 = 56: even with names of the longest record, a bucket is
// started only after this many.
constexpr std::uint64_t fewestBucketNames = (bucketRecordBytes - longestRecord) / longestRecord + 1;

// An 8-byte record header plus the name, rounded up to 4 bytes: "env" takes (8 + 3 + 3) / 4 * 4 =
// 12.
std::uint64_t recordBytes(std::string_view name) { return (8 + name.size() + 3) / 4 * 4; }

void check(errcode_t code, const std::string& what) { checkExtFilesystem(code, what); }

// The root's path is "", so its children's paths carry no leading slash.
std::string childPath(const std::string& directory, std::string_view name) {
    return directory.empty() ? std::string(name) : directory + "/" + std::string(name);
}

struct Listed {
    std::string name;
    ext2_ino_t inodeNumber;
    int fileType;
};

// parent comes from the ".." record; failed carries an allocation failure out of the C callback,
// which must not throw.
struct Listing {
    std::vector<Listed> entries;
    ext2_ino_t parent = 0;
    bool failed = false;
};

// Callback for ext2fs_dir_iterate2: skips ".", keeps the inode ".." names, and copies every other
// entry's name, inode and file type.
int collect(ext2_ino_t, int entryKind, struct ext2_dir_entry* entry, int, int, char*, void* context) {
    auto* listing = static_cast<Listing*>(context);
    if (entryKind == DIRENT_DOT_FILE) return 0;
    if (entryKind == DIRENT_DOT_DOT_FILE) {
        listing->parent = entry->inode;
        return 0;
    }
    try {
        listing->entries.push_back({std::string(entry->name, static_cast<std::size_t>(ext2fs_dirent_name_len(entry))),
                                    entry->inode, ext2fs_dirent_file_type(entry)});
    } catch (const std::bad_alloc&) {
        listing->failed = true;
        return DIRENT_ABORT;
    }
    return 0;
}

Listing list(ext2_filsys filesystem, ext2_ino_t directory, const std::string& path) {
    Listing listing;
    const auto listed = ext2fs_dir_iterate2(filesystem, directory, 0, nullptr, collect, &listing);
    // Checked before the library's code, so an aborted listing is reported as the allocation
    // failure that aborted it.
    if (listing.failed) throw std::bad_alloc();
    check(listed, "list the directory " + shownImagePath(path));
    return listing;
}

// Points the directory's ".." at the inode in context; DIRENT_CHANGED writes the block back and
// DIRENT_ABORT stops the walk there.
int setParent(ext2_ino_t, int entryKind, struct ext2_dir_entry* entry, int, int, char*, void* context) {
    if (entryKind != DIRENT_DOT_DOT_FILE) return 0;
    entry->inode = *static_cast<const ext2_ino_t*>(context);
    return DIRENT_CHANGED | DIRENT_ABORT;
}

bool isDirectory(ext2_filsys filesystem, const Listed& entry, const std::string& path) {
    // The entry's own file type answers when the directory records one; otherwise the inode's mode
    // does.
    if (entry.fileType != EXT2_FT_UNKNOWN) return entry.fileType == EXT2_FT_DIR;
    struct ext2_inode inode {};
    check(ext2fs_read_inode(filesystem, entry.inodeNumber, &inode), "read " + shownImagePath(path));
    return LINUX_S_ISDIR(inode.i_mode);
}

ext2_ino_t lookUp(ext2_filsys filesystem, const std::string& path) {
    ext2_ino_t found = EXT2_ROOT_INO;
    if (path.empty()) return found;
    // found is both the directory searched and the result, so each name is looked up in the one
    // before.
    for (const auto name : ExtFilesystemEntryTree::components(path)) {
        check(ext2fs_lookup(filesystem, found, name.data(), static_cast<int>(name.size()), nullptr, &found),
              "find " + shownImagePath(path));
    }
    return found;
}

struct BlockDeleter {
    void operator()(char* block) const { ext2fs_free_mem(&block); }
};

// Leaves the directory one block holding "." and "..", as mkfs.ext4 makes a new one.
void empty(ext2_filsys filesystem, ext2_ino_t directory, ext2_ino_t parent, const std::string& path) {
    const auto failed = "empty the directory " + shownImagePath(path);
    struct ext2_inode inode {};
    check(ext2fs_read_inode(filesystem, directory, &inode), failed);
    // Punching from block 1 to the end keeps only block 0, which is rewritten below.
    check(ext2fs_punch(filesystem, directory, &inode, nullptr, 1, ~0ULL), failed);
    check(ext2fs_inode_size_set(filesystem, &inode, filesystem->blocksize), failed);
    // The hash index is gone with the punched blocks, so the directory is read as linear again.
    inode.i_flags &= ~EXT2_INDEX_FL;
    check(ext2fs_write_inode(filesystem, directory, &inode), failed);
    blk64_t physical = 0;
    check(ext2fs_bmap2(filesystem, directory, &inode, nullptr, 0, 0, nullptr, &physical), failed);
    char* made = nullptr;
    // A fresh block holding just "." and "..", with ".." naming the parent the old listing had.
    check(ext2fs_new_dir_block(filesystem, directory, parent, &made), failed);
    const std::unique_ptr<char, BlockDeleter> block(made);
    check(ext2fs_write_dir_block4(filesystem, physical, block.get(), 0, directory), failed);
}

// A bucket whose names are elsewhere now: its blocks and its inode go back to the disk.
void release(ext2_filsys filesystem, ext2_ino_t bucket) {
    const auto failed = std::string("free a bucket of names");
    struct ext2_inode inode {};
    check(ext2fs_read_inode(filesystem, bucket, &inode), failed);
    // From block 0: nothing of the bucket is kept.
    check(ext2fs_punch(filesystem, bucket, &inode, nullptr, 0, ~0ULL), failed);
    // No links and a deletion time mark the inode deleted; ext2fs_inode_alloc_stats2 then clears
    // its bit and counts it free as a directory.
    inode.i_links_count = 0;
    inode.i_dtime = static_cast<__u32>(std::time(nullptr));
    check(ext2fs_write_inode(filesystem, bucket, &inode), failed);
    ext2fs_inode_alloc_stats2(filesystem, bucket, -1, 1);
}

}  // namespace

std::uint64_t ExtFilesystemLargeDirectories::mostBuckets(std::uint64_t inodes) {
    // Each bucket takes at least 56 names and there are at most 2 × inodes names: for 1,000
    // inodes, 2,000 / 56 + 1 = 36.
    return 2 * inodes / fewestBucketNames + 1;
}

ExtFilesystemLargeDirectories::ExtFilesystemLargeDirectories(const std::filesystem::path& tree,
                                                             const ExtFilesystemEntryTree& entries,
                                                             std::stop_token stop)
    : tree_(tree) {
    // Breadth first, so a directory is appended to directories_ only after its parent.
    std::deque<Node> waiting{ExtFilesystemEntryTree::root};
    while (!waiting.empty()) {
        const auto node = waiting.front();
        waiting.pop_front();
        std::uint64_t records = 0;
        for (auto child = entries.firstChild(node); child != ExtFilesystemEntryTree::none;
             child = entries.nextSibling(child)) {
            records += recordBytes(entries.name(child));
            if (entries.isDirectory(child)) waiting.push_back(child);
        }
        // Only over the budget does spreading pay; a directory at or under it keeps its names.
        if (records > bucketRecordBytes) directories_.push_back({entries.path(node), {}});
    }
    try {
        // Children first: a directory still stands at its path while its own names move.
        for (auto directory = directories_.rbegin(); directory != directories_.rend(); ++directory) {
            spread(*directory, stop);
        }
    } catch (...) {
        try {
            restore();
        } catch (...) {
        }
        throw;
    }
}

ExtFilesystemLargeDirectories::~ExtFilesystemLargeDirectories() {
    // A destructor must not throw, so a failed restore here is silent.
    if (restored_) return;
    try {
        restore();
    } catch (...) {
    }
}

void ExtFilesystemLargeDirectories::spread(Directory& directory, const std::stop_token& stop) {
    const ConfinedDirectory tree(tree_);
    const auto opened = tree.openDirectory(directory.path);
    // names is not resized while filling holds pointers into it, so those pointers stay valid.
    auto names = directoryNames(opened.get());
    // Only these can clash with a bucket's name.
    std::unordered_set<std::string> taken;
    for (const auto& name : names) {
        if (name.starts_with(bucketPrefix)) taken.insert(name);
    }
    // Kept across buckets, so the numbers go on rising and skip names in taken.
    std::uint64_t number = 0;
    std::vector<std::string*> filling;
    std::uint64_t filled = 0;
    // Makes the next free bucket and moves every pending name into it under the same name, keeping
    // each name so that restore can move it back.
    const auto moveBucket = [&] {
        checkCancellation(stop);
        std::string name;
        do {
            name = std::string(bucketPrefix) + std::to_string(number++);
        } while (taken.contains(name));
        if (::mkdirat(opened.get(), name.c_str(), 0700) != 0) {
            throw PlatformFileError("create", shownImagePath(childPath(directory.path, name)), errno);
        }
        auto& bucket = directory.buckets.emplace_back(Bucket{std::move(name), {}});
        const auto held = openChildDirectory(opened.get(), bucket.name);
        bucket.names.reserve(filling.size());
        for (auto* moved : filling) {
            if (::renameat(opened.get(), moved->c_str(), held.get(), moved->c_str()) != 0) {
                throw PlatformFileError("move", shownImagePath(childPath(directory.path, *moved)), errno);
            }
            bucket.names.push_back(std::move(*moved));
        }
        filling.clear();
        filled = 0;
    };
    for (auto& name : names) {
        // mkfs.ext4 makes its own lost+found and takes the tree's into it.
        if (directory.path.empty() && name == "lost+found") continue;
        const auto record = recordBytes(name);
        // Adding a record that would pass 15,000 bytes first moves the pending names out: with
        // 12-byte records, the 1,251st name sends the first 1,250 into a bucket.
        if (filled + record > bucketRecordBytes) moveBucket();
        filling.push_back(&name);
        filled += record;
    }
    // The last bucket, not filled, stays in the directory itself.
}

void ExtFilesystemLargeDirectories::restore() {
    // Set first, so the destructor does not run this again even when it throws below.
    restored_ = true;
    std::uint64_t missed = 0;
    std::string firstMissed;
    const auto miss = [&](std::uint64_t count, const std::string& path, int error) {
        if (missed == 0) firstMissed = shownImagePath(path) + ": " + std::strerror(error);
        missed += count;
    };
    // Parents first: a directory moved with its parent's names is back at its path before its own
    // names go back into it.
    for (const auto& directory : directories_) {
        if (directory.buckets.empty()) continue;
        FileDescriptor opened;
        try {
            opened = ConfinedDirectory(tree_).openDirectory(directory.path);
        } catch (const PlatformFileError& error) {
            for (const auto& bucket : directory.buckets) {
                // Each unreachable bucket counts its names plus itself.
                miss(bucket.names.size() + 1, directory.path, error.errorNumber());
            }
            continue;
        }
        for (const auto& bucket : directory.buckets) {
            const auto bucketPath = childPath(directory.path, bucket.name);
            FileDescriptor held;
            try {
                held = openChildDirectory(opened.get(), bucket.name);
            } catch (const PlatformFileError& error) {
                miss(bucket.names.size() + 1, bucketPath, error.errorNumber());
                continue;
            }
            for (const auto& name : bucket.names) {
                if (::renameat(held.get(), name.c_str(), opened.get(), name.c_str()) != 0) {
                    miss(1, childPath(directory.path, name), errno);
                }
            }
            // Fails, and is counted, while a name it held could not be moved out.
            if (::unlinkat(opened.get(), bucket.name.c_str(), AT_REMOVEDIR) != 0) miss(1, bucketPath, errno);
        }
    }
    if (missed > 0) {
        throw VirtualMachineImageError("cannot put the unpacked tree back as it was: " + std::to_string(missed) +
                                       " names stay out of place, the first " + firstMissed);
    }
}

void ExtFilesystemLargeDirectories::gather(ext2_filsys filesystem, std::stop_token stop) const {
    // Parents first, the order directories_ keeps.
    for (const auto& directory : directories_) {
        if (!directory.buckets.empty()) gather(filesystem, directory, stop);
    }
}

void ExtFilesystemLargeDirectories::gather(ext2_filsys filesystem, const Directory& directory,
                                           const std::stop_token& stop) const {
    const auto inodeNumber = lookUp(filesystem, directory.path);
    auto listing = list(filesystem, inodeNumber, directory.path);
    // Views into directory.buckets, which outlive this call.
    std::unordered_set<std::string_view> bucketNames;
    for (const auto& bucket : directory.buckets) bucketNames.insert(bucket.name);
    std::vector<Listed> kept;
    std::vector<ext2_ino_t> buckets;
    for (auto& entry : listing.entries) {
        if (bucketNames.contains(entry.name)) {
            buckets.push_back(entry.inodeNumber);
        } else {
            kept.push_back(std::move(entry));
        }
    }
    // Every name is held in memory by now, so the old blocks can go.
    empty(filesystem, inodeNumber, listing.parent, directory.path);
    ExtFilesystemDirectoryAppender appender(filesystem);
    std::uint64_t subdirectories = 0;
    // Each name goes in as a new record; a subdirectory gets ".." pointing here, which those from
    // buckets need, and is counted for the link count.
    const auto append = [&](const Listed& entry) {
        const auto path = childPath(directory.path, entry.name);
        appender.add(inodeNumber, entry.name, entry.inodeNumber, entry.fileType, path);
        if (isDirectory(filesystem, entry, path)) {
            ++subdirectories;
            auto parent = inodeNumber;
            check(ext2fs_dir_iterate2(filesystem, entry.inodeNumber, 0, nullptr, setParent, &parent),
                  "move the directory " + shownImagePath(path));
        }
    };
    for (const auto& entry : kept) append(entry);
    for (const auto bucket : buckets) {
        checkCancellation(stop);
        // Freed before its names go in, so that the directory grows into the blocks it held.
        const auto names = list(filesystem, bucket, directory.path);
        release(filesystem, bucket);
        for (const auto& entry : names.entries) append(entry);
    }
    // Writes whatever the appender still holds before the inode is read for its link count.
    appender.flush();
    struct ext2_inode inode {};
    const auto failed = "count the links of " + shownImagePath(directory.path);
    check(ext2fs_read_inode(filesystem, inodeNumber, &inode), failed);
    // The builder refuses a directory whose count would not fit.
    inode.i_links_count = static_cast<__u16>(subdirectories + 2);
    check(ext2fs_write_inode(filesystem, inodeNumber, &inode), failed);
}

}  // namespace nz
