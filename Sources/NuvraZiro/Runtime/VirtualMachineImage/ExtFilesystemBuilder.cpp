#include "Runtime/VirtualMachineImage/ExtFilesystemBuilder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Brings com_err.h and ext2_err.h in with C linkage; included on their own they lack it.
#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachineImage/ExtFilesystemDirectoryAppender.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemLargeDirectories.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemLibraryError.hpp"
#include "Runtime/VirtualMachineImage/ExtendedAttributeRules.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/Sleep.hpp"

namespace nz {

namespace {

constexpr ExtFilesystemEntry undeclaredDirectory{0, 0, 040755};

std::string shown(std::string_view path) { return shownImagePath(path); }

void check(errcode_t code, const std::string& what) { checkExtFilesystem(code, what); }

struct FilesystemDeleter {
    void operator()(struct struct_ext2_filsys* filesystem) const { ext2fs_free(filesystem); }
};
using Filesystem = std::unique_ptr<struct struct_ext2_filsys, FilesystemDeleter>;

// The range ext4 keeps a time in: 32 bits of seconds and two bits of epoch above them.
constexpr std::int64_t earliestSeconds = std::numeric_limits<std::int32_t>::min();  // 1901-12-13
constexpr std::int64_t latestSeconds =
    std::numeric_limits<std::int32_t>::max() + (std::int64_t{3} << 32);  // 2446-05-10

struct InodeTime {
    __u32 seconds;
    __u32 extra;  // the epoch in the low bits, nanoseconds above
};

// A time beyond the range stands at its nearest end in whole seconds, as the kernel stores it.
InodeTime inodeTime(std::int64_t seconds, std::uint32_t nanoseconds) {
    const auto clamped = std::clamp(seconds, earliestSeconds, latestSeconds);
    if (clamped != seconds) nanoseconds = 0;
    nanoseconds = std::min<std::uint32_t>(nanoseconds, 999'999'999);
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(clamped & 0xffffffff));
    const auto epoch = static_cast<__u32>(((clamped - low) >> 32) & EXT4_EPOCH_MASK);
    return {static_cast<__u32>(low), epoch | (nanoseconds << EXT4_EPOCH_BITS)};
}

// One inode whole, as large as the file system's inodes are, so that what lies beyond the
// classic 128 bytes (the extra time fields, in-inode extended attributes) survives a rewrite.
class InodeRecord {
public:
    explicit InodeRecord(ext2_filsys filesystem)
        : filesystem_(filesystem),
          storage_((std::max<std::size_t>(EXT2_INODE_SIZE(filesystem->super), sizeof(struct ext2_inode_large)) +
                    sizeof(std::uint64_t) - 1) /
                   sizeof(std::uint64_t)) {}

    struct ext2_inode_large& large() {
        return *reinterpret_cast<struct ext2_inode_large*>(storage_.data());
    }
    struct ext2_inode& plain() {
        return *reinterpret_cast<struct ext2_inode*>(storage_.data());
    }

    void clear() { std::fill(storage_.begin(), storage_.end(), 0); }
    // pathOf: the entry's path, made only for a message.
    template <typename PathOf>
    void read(ext2_ino_t inodeNumber, const PathOf& pathOf) {
        if (const auto code = ext2fs_read_inode_full(filesystem_, inodeNumber, &plain(), onDisk())) {
            check(code, "read " + shown(pathOf()));
        }
    }
    template <typename PathOf>
    void write(ext2_ino_t inodeNumber, const PathOf& pathOf) {
        if (const auto code = ext2fs_write_inode_full(filesystem_, inodeNumber, &plain(), onDisk())) {
            check(code, "write " + shown(pathOf()));
        }
    }

    // The type stays what mkfs.ext4 made from the tree; only the permission bits come from the image.
    void setOwnerAndPermissions(const ExtFilesystemEntry& entry) {
        auto& inode = plain();
        inode.i_mode = static_cast<__u16>((inode.i_mode & LINUX_S_IFMT) | (entry.mode & 07777));
        inode.i_uid = static_cast<__u16>(entry.userID & 0xffff);
        ext2fs_set_i_uid_high(inode, static_cast<__u16>(entry.userID >> 16));
        inode.i_gid = static_cast<__u16>(entry.groupID & 0xffff);
        ext2fs_set_i_gid_high(inode, static_cast<__u16>(entry.groupID >> 16));
    }

    // Access and change times too: an image's inode has one time, its modification.
    template <typename PathOf>
    void setTimes(const ExtFilesystemEntry& entry, const PathOf& pathOf) {
        auto& inode = large();
        if (onDisk() <= EXT2_GOOD_OLD_INODE_SIZE ||
            !inode_includes(EXT2_GOOD_OLD_INODE_SIZE + inode.i_extra_isize, i_atime_extra)) {
            throw VirtualMachineImageError("the inode of " + shown(pathOf()) + " has no room for a whole time");
        }
        const auto time = inodeTime(entry.modifiedSeconds, entry.modifiedNanoseconds);
        inode.i_mtime = inode.i_atime = inode.i_ctime = time.seconds;
        inode.i_mtime_extra = inode.i_atime_extra = inode.i_ctime_extra = time.extra;
    }

    // Whether the inode carries extended attributes: in its own room or in a block.
    bool hasExtendedAttributes() {
        if (ext2fs_file_acl_block(filesystem_, &plain()) != 0) return true;
        const auto& inode = large();
        const auto at = std::size_t{EXT2_GOOD_OLD_INODE_SIZE} + inode.i_extra_isize;
        if (onDisk() <= EXT2_GOOD_OLD_INODE_SIZE || at + sizeof(__u32) > static_cast<std::size_t>(onDisk()))
            return false;
        __u32 magic = 0;
        std::memcpy(&magic, reinterpret_cast<const char*>(storage_.data()) + at, sizeof magic);
        return magic == EXT2_EXT_ATTR_MAGIC;
    }

private:
    int onDisk() const { return EXT2_INODE_SIZE(filesystem_->super); }

    ext2_filsys filesystem_;
    std::vector<std::uint64_t> storage_;
};

struct AttributeHandleDeleter {
    void operator()(struct ext2_xattr_handle* handle) const { ext2fs_xattrs_close(&handle); }
};

std::string shownName(std::string_view name) {
    std::string result(name.substr(0, 100));
    for (auto& character : result) {
        if (static_cast<unsigned char>(character) < 0x20) character = '?';
    }
    return "\"" + result + (name.size() > 100 ? "...\"" : "\"");
}

// Gives an inode exactly the attributes listed, none when attributes is null, set in an order
// libext2fs finds room for. hadAny: whether it carries any now (mkfs.ext4 copies the host's).
void replaceExtendedAttributes(ext2_filsys filesystem, ext2_ino_t inodeNumber,
                               const std::vector<ExtendedAttribute>* attributes, bool hadAny,
                               ExtendedAttributeRules::EntryKind kind, const std::string& path) {
    std::vector<std::size_t> order;
    if (attributes) {
        for (const auto& attribute : *attributes) {
            if (!ExtendedAttributeRules::storedName(attribute.name) ||
                attribute.name.size() > ExtendedAttributeRules::maximumNameBytes) {
                throw VirtualMachineImageError("the extended attribute " + shownName(attribute.name) + " of " +
                                               shown(path) + " is not one ext4 holds");
            }
            if (const auto problem = ExtendedAttributeRules::valueProblem(attribute, kind)) {
                throw VirtualMachineImageError("the extended attribute " + shownName(attribute.name) + " of " +
                                               shown(path) + " has a value the image does not take: " + *problem);
            }
        }
        auto placed = ExtendedAttributeRules::placementOrder(*attributes);
        if (!placed) {
            throw VirtualMachineImageError("the extended attributes of " + shown(path) +
                                           " are more than ext4 holds for one inode");
        }
        order = std::move(*placed);
    }
    const auto failed = "write the extended attributes of " + shown(path);
    struct ext2_xattr_handle* opened = nullptr;
    check(ext2fs_xattrs_open(filesystem, inodeNumber, &opened), failed);
    const std::unique_ptr<struct ext2_xattr_handle, AttributeHandleDeleter> handle(opened);
    if (hadAny) {
        check(ext2fs_xattrs_read(handle.get()), failed);
        std::vector<std::string> names;
        check(ext2fs_xattrs_iterate(
                  handle.get(),
                  [](char* name, char*, std::size_t, void* context) {
                      static_cast<std::vector<std::string>*>(context)->emplace_back(name);
                      return 0;
                  },
                  &names),
              failed);
        for (const auto& name : names) check(ext2fs_xattr_remove(handle.get(), name.c_str()), failed);
    }
    for (const auto index : order) {
        const auto& attribute = (*attributes)[index];
        check(ext2fs_xattr_set(handle.get(), attribute.name.c_str(), attribute.value.data(), attribute.value.size()),
              failed);
    }
}

using Node = ExtFilesystemEntryTree::Node;

// A directory of the image with its node in the tree; none for one the tree does not hold (the
// lost+found of mkfs.ext4), whose children it does not hold either.
struct ImageDirectory {
    ext2_ino_t inodeNumber;
    Node node;
};

struct Listing {
    const ExtFilesystemEntryTree& tree;
    ImageDirectory directory;
    // Each child with its node: only numbers are held, whatever the names.
    std::vector<ImageDirectory> children;
    bool failed = false;
};

int collectChild(ext2_ino_t, int entryKind, struct ext2_dir_entry* directoryEntry, int, int, char*, void* context) {
    auto* listing = static_cast<Listing*>(context);
    if (entryKind == DIRENT_DOT_FILE || entryKind == DIRENT_DOT_DOT_FILE) return 0;
    const std::string_view name(directoryEntry->name, static_cast<std::size_t>(ext2fs_dirent_name_len(directoryEntry)));
    const auto parent = listing->directory.node;
    const auto node = parent == ExtFilesystemEntryTree::none ? parent : listing->tree.child(parent, name);
    // mkfs.ext4 makes lost+found itself; it is not part of the image.
    if (node == ExtFilesystemEntryTree::none && parent == ExtFilesystemEntryTree::root && name == "lost+found") {
        return 0;
    }
    try {
        listing->children.push_back({directoryEntry->inode, node});
    } catch (const std::bad_alloc&) {
        listing->failed = true;
        return DIRENT_ABORT;
    }
    return 0;
}

// Walks what mkfs.ext4 copied, from the image itself (no link is followed), and gives each inode
// its declared attributes; directories nobody declared become root-owned 0755 with the times
// mkfs.ext4 gave them. Every inode ends with exactly its declared extended attributes.
void setDeclaredAttributes(ext2_filsys filesystem, const ExtFilesystemEntryTree& entries, InodeRecord& inode,
                           const std::stop_token& stop) {
    const auto pathOf = [&](Node node) { return node == ExtFilesystemEntryTree::none ? "" : entries.path(node); };
    // Files of several names whose extended attributes were set through one of them: a later name
    // without attributes of its own leaves them.
    std::unordered_set<ext2_ino_t> linkedFiles;
    // True for a directory.
    const auto apply = [&](const ImageDirectory& image) {
        const auto path = [&] { return pathOf(image.node); };
        inode.read(image.inodeNumber, path);
        const bool isDirectory = LINUX_S_ISDIR(inode.plain().i_mode);
        const auto* declared = image.node == ExtFilesystemEntryTree::none ? nullptr : entries.declaration(image.node);
        if (declared || isDirectory) {
            inode.setOwnerAndPermissions(declared ? *declared : undeclaredDirectory);
            if (declared) inode.setTimes(*declared, path);
            inode.write(image.inodeNumber, path);
        }
        const auto* attributes =
            image.node == ExtFilesystemEntryTree::none ? nullptr : entries.extendedAttributes(image.node);
        if (!isDirectory && inode.plain().i_links_count > 1 && !linkedFiles.insert(image.inodeNumber).second &&
            !attributes) {
            return isDirectory;
        }
        const bool hadAny = inode.hasExtendedAttributes();
        if (attributes || hadAny) {
            const auto mode = inode.plain().i_mode;
            const auto kind = isDirectory           ? ExtendedAttributeRules::EntryKind::directory
                              : LINUX_S_ISLNK(mode) ? ExtendedAttributeRules::EntryKind::symbolicLink
                              : LINUX_S_ISREG(mode) ? ExtendedAttributeRules::EntryKind::regularFile
                                                    : ExtendedAttributeRules::EntryKind::special;
            replaceExtendedAttributes(filesystem, image.inodeNumber, attributes, hadAny, kind, path());
        }
        return isDirectory;
    };
    apply({EXT2_ROOT_INO, ExtFilesystemEntryTree::root});
    std::vector<ImageDirectory> directories{{EXT2_ROOT_INO, ExtFilesystemEntryTree::root}};
    while (!directories.empty()) {
        checkCancellation(stop);
        Listing listing{entries, directories.back(), {}};
        directories.pop_back();
        if (const auto code =
                ext2fs_dir_iterate2(filesystem, listing.directory.inodeNumber, 0, nullptr, collectChild, &listing)) {
            check(code, "list " + shown(pathOf(listing.directory.node)));
        }
        if (listing.failed) throw std::bad_alloc();
        for (const auto& child : listing.children) {
            if (apply(child)) directories.push_back(child);
        }
    }
}

// The image's directories that device nodes go into or through. ext2fs_lookup reads a whole
// directory for every name it is asked, which made many nodes in one directory quadratic: here
// each directory is listed once, and each directory path resolved once. A name kept is a view of
// the tree's own wherever the tree holds it, so no name is held twice.
class ImageDirectories {
public:
    ImageDirectories(ext2_filsys filesystem, const ExtFilesystemEntryTree& tree)
        : filesystem_(filesystem), tree_(tree) {
        root_.directory = {EXT2_ROOT_INO, ExtFilesystemEntryTree::root};
    }

    // Resolves a directory one name at a time, refusing anything that is not a directory.
    ImageDirectory resolve(std::string_view directory, std::string_view devicePath) {
        PathNode* current = &root_;
        std::size_t start = 0;
        while (start < directory.size()) {
            auto end = directory.find('/', start);
            if (end == std::string_view::npos) end = directory.size();
            std::string name(directory.substr(start, end - start));
            auto& below = current->below[name];
            if (!below) {
                const auto next = find(current->directory, name);
                if (next == 0) {
                    throw VirtualMachineImageError("the directory of device node " + shown(devicePath) + " is missing");
                }
                struct ext2_inode inode {};
                check(ext2fs_read_inode(filesystem_, next, &inode), "read " + shown(devicePath));
                if (!LINUX_S_ISDIR(inode.i_mode)) {
                    throw VirtualMachineImageError("device node " + shown(devicePath) +
                                                   " lies beneath a link or a file");
                }
                below = std::make_unique<PathNode>();
                const auto parentNode = current->directory.node;
                below->directory = {next, parentNode == ExtFilesystemEntryTree::none ? ExtFilesystemEntryTree::none
                                                                                     : tree_.child(parentNode, name)};
            }
            current = below.get();
            start = end + 1;
        }
        return current->directory;
    }

    // The inode a name in a directory refers to, 0 for none.
    ext2_ino_t find(const ImageDirectory& directory, std::string_view name) {
        const auto& names = children(directory);
        const auto found = names.find(name);
        return found == names.end() ? 0 : found->second;
    }

    // name: a view that lives as long as the tree.
    void added(const ImageDirectory& directory, std::string_view name, ext2_ino_t inodeNumber) {
        children(directory).insert_or_assign(name, inodeNumber);
    }

private:
    using Names = std::unordered_map<std::string_view, ext2_ino_t>;
    struct PathNode {
        ImageDirectory directory{};
        std::unordered_map<std::string, std::unique_ptr<PathNode>> below;
    };
    struct Listing {
        ImageDirectories& self;
        Node node;
        Names& names;
        bool failed = false;
    };

    static int collect(ext2_dir_entry* entry, int, int, char*, void* context) {
        auto* listing = static_cast<Listing*>(context);
        const std::string_view name(entry->name, static_cast<std::size_t>(ext2fs_dirent_name_len(entry)));
        try {
            const auto& tree = listing->self.tree_;
            const auto child =
                listing->node == ExtFilesystemEntryTree::none ? listing->node : tree.child(listing->node, name);
            const auto kept = child != ExtFilesystemEntryTree::none
                                  ? tree.name(child)
                                  : std::string_view(listing->self.ownedNames_.emplace_back(name));
            listing->names.insert_or_assign(kept, entry->inode);
        } catch (const std::bad_alloc&) {
            listing->failed = true;
            return DIRENT_ABORT;
        }
        return 0;
    }

    // Every name in a directory ("." and ".." too, as ext2fs_lookup finds them), listed once.
    Names& children(const ImageDirectory& directory) {
        const auto [found, isNew] = listings_.try_emplace(directory.inodeNumber);
        if (isNew) {
            Listing listing{*this, directory.node, found->second};
            const auto listed = ext2fs_dir_iterate(filesystem_, directory.inodeNumber, 0, nullptr, collect, &listing);
            if (listing.failed) throw std::bad_alloc();
            if (listed != 0) {
                listings_.erase(found);
                check(listed, "list a directory");
            }
        }
        return found->second;
    }

    ext2_filsys filesystem_;
    const ExtFilesystemEntryTree& tree_;
    PathNode root_;
    // Names the tree does not hold ("." and "..", lost+found), kept where they never move.
    std::deque<std::string> ownedNames_;
    std::unordered_map<ext2_ino_t, Names> listings_;
};

// A device node as the kernel reads it back: numbers below 256 in the old encoding in the first
// block slot, larger ones (12-bit major, 20-bit minor) in the new encoding in the second.
// lastNode: the inode of the node made before, 0 for none.
void makeDeviceNode(ext2_filsys filesystem, ImageDirectories& directories, ExtFilesystemDirectoryAppender& appender,
                    InodeRecord& inode, ext2_ino_t& lastNode, const std::string& path, std::string_view keptName,
                    const ExtFilesystemEntry& entry, const std::vector<ExtendedAttribute>* attributes) {
    if (entry.deviceMajor > 0xfff || entry.deviceMinor > 0xfffff) {
        throw VirtualMachineImageError("device node " + shown(path) + " has numbers beyond what ext4 holds");
    }
    const auto slash = path.rfind('/');
    const std::string_view directory =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > EXT2_NAME_LEN)
        throw VirtualMachineImageError("device node " + shown(path) + " has too long a name");
    const auto parent = directories.resolve(directory, path);
    if (directories.find(parent, name) != 0) {
        throw VirtualMachineImageError("device node " + shown(path) + " is already in the image");
    }

    const bool character = (entry.mode & S_IFMT) == S_IFCHR;
    ext2_ino_t inodeNumber = 0;
    // The search for a free inode starts at the group of the inode it is given: from the last
    // node's, groups filled by earlier nodes are not searched again for every node.
    check(ext2fs_new_inode(filesystem, lastNode != 0 ? lastNode : parent.inodeNumber, static_cast<int>(entry.mode),
                           nullptr, &inodeNumber),
          "allocate " + shown(path));
    lastNode = inodeNumber;
    appender.add(parent.inodeNumber, name, inodeNumber, character ? EXT2_FT_CHRDEV : EXT2_FT_BLKDEV, path);
    directories.added(parent, keptName, inodeNumber);
    ext2fs_inode_alloc_stats2(filesystem, inodeNumber, +1, 0);

    // Written whole rather than through ext2fs_write_new_inode, which keeps only the classic 128
    // bytes and so would drop the time's extra fields.
    inode.clear();
    auto& made = inode.large();
    made.i_mode = static_cast<__u16>(character ? LINUX_S_IFCHR : LINUX_S_IFBLK);
    inode.setOwnerAndPermissions(entry);
    made.i_links_count = 1;
    made.i_extra_isize = sizeof(struct ext2_inode_large) - EXT2_GOOD_OLD_INODE_SIZE;
    made.i_crtime = static_cast<__u32>(std::time(nullptr));
    const auto pathOf = [&] { return path; };
    inode.setTimes(entry, pathOf);
    if (entry.deviceMajor < 256 && entry.deviceMinor < 256) {
        made.i_block[0] = entry.deviceMajor * 256 + entry.deviceMinor;
    } else {
        made.i_block[1] = (entry.deviceMinor & 0xff) | (entry.deviceMajor << 8) | ((entry.deviceMinor & ~0xffu) << 12);
    }
    inode.write(inodeNumber, pathOf);
    if (attributes)
        replaceExtendedAttributes(filesystem, inodeNumber, attributes, false,
                                  ExtendedAttributeRules::EntryKind::special, path);
}

// mkfs.ext4 makes /lost+found itself and fails on anything else of that name in the tree, with
// text that would not say why.
void refuseLostAndFoundOtherThanDirectory(const std::filesystem::path& tree, const ExtFilesystemEntryTree& entries) {
    const auto node = entries.child(ExtFilesystemEntryTree::root, "lost+found");
    bool refused = node != ExtFilesystemEntryTree::none && !entries.isDirectory(node);
    const auto onHost = tree / "lost+found";
    struct stat status {};
    if (::lstat(onHost.c_str(), &status) == 0) {
        refused = refused || !S_ISDIR(status.st_mode);
    } else if (errno != ENOENT) {
        throw PlatformFileError("inspect", onHost.string(), errno);
    }
    if (refused) {
        throw VirtualMachineImageError(
            "the image's /lost+found is not a directory: ext4 keeps that name for its own directory");
    }
}

// mkfs.ext4 and the builder make linear directories, whose link count (two and one per
// subdirectory) ext4 keeps up to 65,000: the guest's kernel makes no more subdirectories in one,
// and keeps the count of 1 that dir_nlink gives a larger directory only in an indexed one.
void refuseDirectoriesOfMoreSubdirectoriesThanExt4Counts(const ExtFilesystemEntryTree& entries) {
    constexpr std::uint64_t mostSubdirectories = 64'998;
    std::vector<ExtFilesystemEntryTree::Node> waiting{ExtFilesystemEntryTree::root};
    while (!waiting.empty()) {
        const auto node = waiting.back();
        waiting.pop_back();
        // The root holds mkfs.ext4's lost+found, whether the tree gives one or not.
        std::uint64_t subdirectories =
            node == ExtFilesystemEntryTree::root && entries.child(node, "lost+found") == ExtFilesystemEntryTree::none;
        for (auto child = entries.firstChild(node); child != ExtFilesystemEntryTree::none;
             child = entries.nextSibling(child)) {
            if (!entries.isDirectory(child)) continue;
            waiting.push_back(child);
            ++subdirectories;
        }
        if (subdirectories > mostSubdirectories) {
            throw VirtualMachineImageError("the image's directory " + shown(entries.path(node)) + " holds " +
                                           std::to_string(subdirectories) + " subdirectories, more than the " +
                                           std::to_string(mostSubdirectories) + " ext4 holds in one directory");
        }
    }
}

}  // namespace

ExtFilesystemBuilder::ExtFilesystemBuilder(ExtFilesystemFormat format) : format_(std::move(format)) {}

ExtFilesystemBuilder ExtFilesystemBuilder::system() { return ExtFilesystemBuilder(ExtFilesystemFormat::system()); }

void ExtFilesystemBuilder::build(const std::filesystem::path& tree, const ExtFilesystemEntryTree& entries,
                                 const std::filesystem::path& destination, std::uint64_t capacityBytes,
                                 std::stop_token stop) const {
    refuseLostAndFoundOtherThanDirectory(tree, entries);
    refuseDirectoriesOfMoreSubdirectoriesThanExt4Counts(entries);
    try {
        ExtFilesystemLargeDirectories largeDirectories(tree, entries, stop);
        format_.make(tree, destination, capacityBytes, stop);
        largeDirectories.restore();
        fill(entries, largeDirectories, destination, stop);
    } catch (const ExtFilesystemOutOfRoom& full) {
        ::unlink(destination.c_str());
        throw VirtualMachineImageError(full.inodes ? moreEntriesThanTheDisk(inodeCount(capacityBytes))
                                                   : moreBytesThanTheDisk(capacityBytes));
    } catch (...) {
        ::unlink(destination.c_str());
        throw;
    }
}

void ExtFilesystemBuilder::fill(const ExtFilesystemEntryTree& entries,
                                const ExtFilesystemLargeDirectories& largeDirectories,
                                const std::filesystem::path& destination, const std::stop_token& stop) const {
    ext2_filsys opened = nullptr;
    check(ext2fs_open(destination.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &opened),
          "open the file system");
    Filesystem filesystem(opened);
    check(ext2fs_read_bitmaps(filesystem.get()), "read the allocation bitmaps");
    largeDirectories.gather(filesystem.get(), stop);
    InodeRecord inode(filesystem.get());
    setDeclaredAttributes(filesystem.get(), entries, inode, stop);
    // Device nodes exist only in the image: an unprivileged unpack cannot make them.
    ImageDirectories directories(filesystem.get(), entries);
    ExtFilesystemDirectoryAppender appender(filesystem.get());
    ext2_ino_t lastNode = 0;
    entries.forEachDeclared([&](const std::string& path, Node node) {
        const auto& entry = *entries.declaration(node);
        const auto type = entry.mode & S_IFMT;
        if (type == S_IFCHR || type == S_IFBLK) {
            makeDeviceNode(filesystem.get(), directories, appender, inode, lastNode, path, entries.name(node), entry,
                           entries.extendedAttributes(node));
        }
    });
    appender.flush();
    // ext2fs_close frees the handle only once everything is written.
    const auto closed = ext2fs_close(filesystem.get());
    if (closed == 0) filesystem.release();
    check(closed, "write the file system");
}

}  // namespace nz
