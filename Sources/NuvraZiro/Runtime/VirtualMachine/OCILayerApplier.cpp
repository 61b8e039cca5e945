/*
 * Unpacks OCI layer tarballs one after another into a host directory tree, applying each layer's
 * whiteouts to what earlier layers left. Every path is mirrored in an entry tree that records
 * owner, mode and device numbers, which the host files are not given. Each apply call opens the
 * layer, takes a new layerNumber_, and feeds every archive entry to applyEntry. applyEntry
 * normalises the path, charges the budget, replaces or keeps what is already there, records
 * attributes, and writes the host file, directory, link or fifo. Per-node marks hold the layer
 * that last wrote a node or made it opaque. Directory times gathered in LayerState are set only
 * after the whole layer is written.
 */
#include "Runtime/VirtualMachine/OCILayerApplier.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachine/OCILayerArchive.hpp"
#include "Runtime/VirtualMachine/VirtualMachineImageError.hpp"
#include "Support/PlatformFileError.hpp"

namespace nz {

namespace {

// An entry whose last component starts with .wh. is a whiteout and is never written itself. The
// exact name .wh..wh..opq makes its directory opaque.
constexpr std::string_view whiteoutPrefix = ".wh.";
constexpr std::string_view opaqueWhiteout = ".wh..wh..opq";
// Every host path below the root fits PATH_MAX, so each system call sees all of it. mkfs.ext4 -d
// (e2fsprogs 1.47.0) corrupts its heap on trees nested about 1,000 deep; real images stay far
// below both bounds.
constexpr std::size_t maximumDepth = 256;

using Times = std::array<struct timespec, 2>;

// "./usr//bin/" -> "usr/bin"; nothing for a path with a ".." segment.
std::optional<std::string> normalizedPath(std::string_view raw) {
    // Splits on every slash, dropping empty and "." segments and refusing any "..". For example
    // "./a/./b/" yields segments ".", "a", ".", "b" and "", and the result is "a/b". A path of
    // only slashes and dots yields the empty string, which applyEntry takes as the root.
    std::string result;
    std::size_t start = 0;
    // The loop runs once more when start equals the size, so a final segment after the last slash
    // is taken before start moves past the end.
    while (start <= raw.size()) {
        auto end = raw.find('/', start);
        if (end == std::string_view::npos) end = raw.size();
        const auto segment = raw.substr(start, end - start);
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") {
            if (!result.empty()) result += '/';
            result += segment;
        }
        start = end + 1;
    }
    return result;
}

// For "usr/bin/ls", parentOf gives "usr/bin" and baseNameOf gives "ls". A single component has an
// empty parent and is its own base name.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void fail(const std::string& message) { throw VirtualMachineImageError(message); }

// The start of a path from a layer, for messages: layers can hold paths of any length.
std::string shown(std::string_view path) { return std::string(path.substr(0, 200)) + (path.size() > 200 ? "..." : ""); }

// These two errors are reported as the entry lying beneath a link or file; any other error gets
// the system's message.
[[noreturn]] void failWriting(const std::string& path, int error) {
    if (error == ELOOP || error == ENOTDIR) fail("layer entry " + shown(path) + " lies beneath a link or a file");
    fail("layer entry " + shown(path) + " cannot be written: " + std::strerror(error));
}

// Depth is counted in slashes, so "a/b" has depth 1 and any path with 256 or more slashes is
// refused. maximumBytes is the room left under PATH_MAX after the root.
void requireBoundedPath(const std::string& path, std::size_t maximumBytes) {
    if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) >= maximumDepth) {
        fail("layer entry " + shown(path) + " is nested more than " + std::to_string(maximumDepth) + " deep");
    }
    if (path.size() > maximumBytes) {
        fail("layer entry " + shown(path) + " has a path longer than " + std::to_string(maximumBytes) + " bytes");
    }
}

// Without a modification time, nothing is set and the host's times stay. Without an access time,
// the modification time fills both slots, which are in access-then-modification order as futimens
// and utimensat take them.
std::optional<Times> timesOf(struct archive_entry* entry) {
    if (!archive_entry_mtime_is_set(entry)) return std::nullopt;
    const struct timespec modified { archive_entry_mtime(entry), archive_entry_mtime_nsec(entry) };
    if (!archive_entry_atime_is_set(entry)) return Times{modified, modified};
    return Times{{{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}, modified}};
}

bool isDevice(std::uint32_t mode) { return (mode & S_IFMT) == S_IFCHR || (mode & S_IFMT) == S_IFBLK; }

}  // namespace

// Lives for one apply call and is keyed by entry-tree node, so a directory removed or replaced
// later in the layer can be recognised at the end.
struct OCILayerApplier::LayerState {
    // A directory's times are set once the layer has written all of it; the last given wins.
    std::unordered_map<Node, Times> directoryTimes;
};

OCILayerApplier::OCILayerApplier(std::filesystem::path root, std::uint64_t capacityBytes, std::uint64_t inodeCount)
    : root_(std::move(root)), tree_(root_), budget_(capacityBytes, inodeCount) {
    // rootBytes counts the root path plus the slash joining it to an entry, and one more byte of
    // PATH_MAX is kept for the terminator. For example, a 20-byte root with PATH_MAX 4096 leaves
    // 4096 - 1 - 21 = 4074 bytes. A root too long for any entry leaves 0.
    const std::size_t rootBytes = root_.native().size() + 1;
    maximumPathBytes_ = rootBytes < PATH_MAX - 1 ? PATH_MAX - 1 - rootBytes : 0;
}

// Grows marks_ on demand so any node number from the entry tree can be looked up. A returned
// reference may be invalidated by the next call that resizes.
OCILayerApplier::Marks& OCILayerApplier::marks(Node node) {
    if (node >= marks_.size()) marks_.resize(static_cast<std::size_t>(node) + 1);
    return marks_[node];
}

// Walks components[0, count) from the root through recorded nodes, stopping at the first missing
// one, and found returns how many matched. A recorded component that is not a directory is an
// error, since nothing may be placed beneath it.
OCILayerApplier::Node OCILayerApplier::deepestDirectory(const std::string& entryPath,
                                                        const std::vector<std::string_view>& components,
                                                        std::size_t count, std::size_t& found) const {
    auto current = ExtFilesystemEntryTree::root;
    for (found = 0; found < count; ++found) {
        const auto next = entries_.child(current, components[found]);
        if (next == ExtFilesystemEntryTree::none) break;
        if (!entries_.isDirectory(next)) fail("layer entry " + shown(entryPath) + " lies beneath a link or a file");
        current = next;
    }
    return current;
}

// directory: the descriptor of the node's directory on disk.
void OCILayerApplier::removeLower(int directory, Node node) {
    // The host entry is deleted first, so the node is forgotten only once the host removal has
    // succeeded.
    try {
        removeBeneath(directory, std::string(entries_.name(node)));
    } catch (const PlatformFileError& error) {
        failWriting(entries_.path(node), error.errorNumber());
    }
    entries_.remove(node);
}

FileDescriptor OCILayerApplier::openParent(const std::string& path, const std::vector<std::string_view>& components,
                                           Node& parent) {
    // count leaves out the entry's own name; known is how many leading components the entry tree
    // already holds.
    const auto count = components.size() - 1;
    std::size_t known = 0;
    parent = deepestDirectory(path, components, count, known);
    FileDescriptor directory;
    try {
        // Creates any missing host directories on the parent path, charging each one made to the
        // budget, and returns the opened parent.
        directory =
            tree_.makeDirectories(parentOf(path), 0700, [&](std::string_view made) { budget_.chargeDirectory(made); });
    } catch (const PlatformFileError& error) {
        failWriting(path, error.errorNumber());
    }
    // Components past known are added as child nodes, so the entry tree gains the directories just
    // made on the host.
    for (; known < count; ++known) parent = entries_.addChild(parent, components[known]);
    // Marking the parent chain as written in this layer keeps a later opaque whiteout in the same
    // layer from removing directories this layer relies on.
    markWritten(parent);
    return directory;
}

// Handles a directory entry whose path is already a recorded directory: only its attributes and
// times change, and the host directory keeps its contents. It returns false when a parent or the
// node is missing or the node is not a directory, leaving applyEntry the full work.
bool OCILayerApplier::redeclareDirectory(const std::string& path, const std::vector<std::string_view>& components,
                                         const ExtFilesystemEntry& attributes, const std::optional<Times>& times,
                                         LayerState& state) {
    std::size_t found = 0;
    const auto parent = deepestDirectory(path, components, components.size() - 1, found);
    if (found < components.size() - 1) return false;
    const auto node = entries_.child(parent, components.back());
    if (node == ExtFilesystemEntryTree::none || !entries_.isDirectory(node)) return false;
    entries_.declare(node, attributes);
    markWritten(node);
    if (times) state.directoryTimes.insert_or_assign(node, *times);
    return true;
}

void OCILayerApplier::markWritten(Node node) {
    // Up to the first ancestor this layer marked already: its own ancestors are too.
    for (; marks(node).written != layerNumber_; node = entries_.parent(node)) {
        marks(node).written = layerNumber_;
        if (node == ExtFilesystemEntryTree::root) return;
    }
}

void OCILayerApplier::apply(const std::filesystem::path& layerFile, const std::string& expectedDigest,
                            const std::string& mediaType) {
    OCILayerArchive layer(layerFile, expectedDigest, mediaType);
    // The new number makes every earlier mark differ from this layer's, so marks tell this layer's
    // work from lower layers'.
    ++layerNumber_;
    LayerState state;
    while (auto* entry = layer.nextEntry()) applyEntry(layer, entry, state);
    // Times are set after every entry, because writing children would change a directory's
    // modification time. Order across directories does not matter, as setting one directory's
    // times leaves the others alone.
    for (const auto& [node, times] : state.directoryTimes) {
        // Removed or replaced later in the layer.
        if (!entries_.contains(node) || !entries_.isDirectory(node)) continue;
        const auto path = entries_.path(node);
        FileDescriptor directory;
        try {
            directory = tree_.openDirectory(path);
        } catch (const PlatformFileError& error) {
            failWriting(path, error.errorNumber());
        }
        if (::futimens(directory.get(), times.data()) != 0) failWriting(path, errno);
    }
    layer.finish();
}

void OCILayerApplier::applyWhiteout(const std::string& path, const std::vector<std::string_view>& components) {
    const auto name = components.back();
    // hidden is the name without .wh.; for the opaque marker it is ".wh..opq", which passes this
    // check and is handled by the opaque branch.
    const auto hidden = name.substr(whiteoutPrefix.size());
    if (hidden.empty() || hidden == "." || hidden == "..") {
        fail("layer entry " + shown(path) + " is a whiteout that names no entry");
    }
    std::size_t found = 0;
    const auto directory = deepestDirectory(path, components, components.size() - 1, found);
    // A whiteout whose directory is not recorded removes nothing and makes no directories.
    if (found < components.size() - 1) return;  // nothing there to hide
    // Opened only once something is to go.
    FileDescriptor opened;
    // The one descriptor, opened on first need, is reused for every child an opaque whiteout
    // removes.
    const auto remove = [&](Node node) {
        if (!opened) {
            try {
                opened = tree_.openDirectory(parentOf(path));
            } catch (const PlatformFileError& error) {
                failWriting(path, error.errorNumber());
            }
        }
        removeLower(opened.get(), node);
    };
    if (name != opaqueWhiteout) {
        const auto node = entries_.child(directory, hidden);
        // Entries written earlier in this same layer are left alone: a whiteout removes only what
        // lower layers provided, whatever the entry order in the archive.
        if (node != ExtFilesystemEntryTree::none && marks(node).written != layerNumber_) remove(node);
        return;
    }
    // A repeated opaque marker for the same directory in one layer does nothing.
    if (marks(directory).opaque == layerNumber_) return;
    marks(directory).opaque = layerNumber_;
    for (auto child = entries_.firstChild(directory); child != ExtFilesystemEntryTree::none;) {
        // The sibling is read before removal, since the current child may be gone from the tree
        // afterwards.
        const auto next = entries_.nextSibling(child);
        if (marks(child).written != layerNumber_) remove(child);
        child = next;
    }
}

void OCILayerApplier::applyEntry(OCILayerArchive& layer, struct archive_entry* entry, LayerState& state) {
    // Every entry counts toward the budget before any check, including whiteouts, sockets and root
    // entries.
    budget_.countEntry();
    const char* rawPath = archive_entry_pathname(entry);
    const auto path = normalizedPath(rawPath ? rawPath : "");
    if (!path) fail("layer entry " + shown(rawPath ? rawPath : "") + " leaves the root");
    requireBoundedPath(*path, maximumPathBytes_);
    // A hard link is one whatever type its mode claims.
    const char* hardLink = archive_entry_hardlink(entry);
    // Hard links get type 0, so they match no type branch below, and their mode comes from the
    // target's record. For other entries the type is the file-type bits, combined with the
    // permission bits in attributes.
    const auto type = hardLink ? 0 : archive_entry_filetype(entry);
    ExtFilesystemEntry attributes{static_cast<std::uint32_t>(archive_entry_uid(entry)),
                                  static_cast<std::uint32_t>(archive_entry_gid(entry)),
                                  static_cast<std::uint32_t>(type | archive_entry_perm(entry)),
                                  static_cast<std::uint32_t>(archive_entry_rdevmajor(entry)),
                                  static_cast<std::uint32_t>(archive_entry_rdevminor(entry))};
    // An entry naming the root, such as "./", only updates the root's recorded attributes, and
    // only when it is a directory; its times are not applied.
    if (path->empty()) {
        if (type == AE_IFDIR) entries_.declare(ExtFilesystemEntryTree::root, attributes);
        return;
    }
    const auto components = ExtFilesystemEntryTree::components(*path);
    const std::string name(components.back());
    if (name.starts_with(whiteoutPrefix)) {
        applyWhiteout(*path, components);
        return;
    }
    // Sockets are neither written nor recorded.
    if (type == AE_IFSOCK) return;

    std::optional<std::string> linkTarget;
    if (hardLink) {
        linkTarget = normalizedPath(hardLink);
        // The target must lie inside the root and not be the root itself. It must already be
        // recorded, from this layer or a lower one, and must differ from the link's own path. The
        // link then takes the target's recorded owner, mode and device numbers.
        if (!linkTarget || linkTarget->empty()) fail("layer hard link " + shown(hardLink) + " leaves the root");
        requireBoundedPath(*linkTarget, maximumPathBytes_);
        const auto* target = entries_.find(*linkTarget);
        if (!target || *linkTarget == *path) fail("layer hard link " + shown(*path) + " names no entry of the image");
        attributes = *target;
    }

    // A directory already recorded at this path keeps its host directory and contents; otherwise
    // the general path below runs.
    if (type == AE_IFDIR && redeclareDirectory(*path, components, attributes, timesOf(entry), state)) return;

    Node parentNode = ExtFilesystemEntryTree::root;
    const auto parent = openParent(*path, components, parentNode);
    struct stat existing {};
    // AT_SYMLINK_NOFOLLOW makes a symbolic link at the name count as the link itself, not as what
    // it points to.
    const bool exists = ::fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) failWriting(*path, errno);
    // Only a directory over an existing directory is kept. Any other collision, such as a file
    // over a directory, first removes the old entry with everything beneath it.
    const bool keepDirectory = exists && S_ISDIR(existing.st_mode) && type == AE_IFDIR;
    const auto recorded = entries_.child(parentNode, name);
    if (!keepDirectory) {
        if (exists) {
            try {
                removeBeneath(parent.get(), name);
            } catch (const PlatformFileError& error) {
                failWriting(*path, error.errorNumber());
            }
        }
        entries_.remove(recorded);
    }
    const char* symbolicLink = type == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
    const std::string symbolicLinkTarget = symbolicLink ? symbolicLink : "";
    // Charged before anything is recorded or made.
    if (linkTarget) {
        if (isDevice(attributes.mode)) {
            budget_.chargeFile(name);  // a node of its own in the disk image
        } else {
            budget_.chargeHardLink(name);
        }
    } else if (type == AE_IFDIR) {
        // A kept directory was charged when it was first made.
        if (!keepDirectory) budget_.chargeDirectory(name);
    } else if (type == AE_IFLNK) {
        budget_.chargeSymbolicLink(name, symbolicLinkTarget.size());
    } else {
        budget_.chargeFile(name);
    }
    // A repeated directory keeps its node: one record per path, whatever the layers repeat.
    const auto node = entries_.addChild(parentNode, name);
    // Attributes replace any earlier ones, so the last entry for a path, in the last layer that
    // has it, decides its owner and mode.
    entries_.declare(node, attributes);
    markWritten(node);

    if (linkTarget) {
        // Device hard links stay records only, like devices; other hard links are made on the host
        // from the target's directory.
        if (isDevice(attributes.mode)) return;
        FileDescriptor targetDirectory;
        try {
            targetDirectory = tree_.openDirectory(parentOf(*linkTarget));
        } catch (const PlatformFileError& error) {
            failWriting(*linkTarget, error.errorNumber());
        }
        // With flags 0, linkat does not follow a symbolic link at the target, so a hard link to a
        // symbolic link links the link itself.
        if (::linkat(targetDirectory.get(), baseNameOf(*linkTarget).c_str(), parent.get(), name.c_str(), 0) != 0) {
            failWriting(*path, errno);
        }
        return;
    }
    const auto times = timesOf(entry);
    const auto setTimes = [&] {
        // AT_SYMLINK_NOFOLLOW gives symbolic links their own times instead of changing their
        // targets'.
        if (times && ::utimensat(parent.get(), name.c_str(), times->data(), AT_SYMLINK_NOFOLLOW) != 0) {
            failWriting(*path, errno);
        }
    };
    switch (type) {
    case AE_IFCHR:
    case AE_IFBLK: return;  // made in the file system image itself
    case AE_IFDIR:
        // Host directories are made 0700, fifos and files 0600, whatever the archive says; the
        // real modes are kept in the entry tree.
        if (!keepDirectory && ::mkdirat(parent.get(), name.c_str(), 0700) != 0) failWriting(*path, errno);
        // Deferred to the end of the layer; the last time given for a directory in the layer wins.
        if (times) state.directoryTimes.insert_or_assign(node, *times);
        return;
    case AE_IFLNK:
        if (::symlinkat(symbolicLinkTarget.c_str(), parent.get(), name.c_str()) != 0) failWriting(*path, errno);
        setTimes();
        return;
    case AE_IFIFO:
        if (::mkfifoat(parent.get(), name.c_str(), 0600) != 0) failWriting(*path, errno);
        setTimes();
        return;
    default: break;
    }

    // A regular file; libarchive's reader gives any other type it meets as one.
    FileDescriptor file(
        ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    // O_CREAT with O_EXCL and O_NOFOLLOW fails on anything still at the name, so the write can
    // only go to a new file.
    if (!file) failWriting(*path, errno);
    OCILayerBudget::FileData data(budget_);
    std::uint64_t end = 0;
    const void* block = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    // Blocks come with their file offsets, so sparse regions are written where they belong and
    // holes stay unwritten. The inner loop repeats because pwrite may write fewer bytes than
    // asked.
    while (layer.nextData(block, size, offset)) {
        if (offset < 0) fail("layer entry " + shown(*path) + " has data before its start");
        data.charge(static_cast<std::uint64_t>(offset), size);
        const auto* bytes = static_cast<const char*>(block);
        for (std::size_t done = 0; done < size;) {
            const auto count =
                ::pwrite(file.get(), bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (count < 0 && errno == EINTR) continue;
            // A write of zero bytes would repeat forever, so it is reported as ENOSPC.
            if (count <= 0) failWriting(*path, count < 0 ? errno : ENOSPC);
            done += static_cast<std::size_t>(count);
        }
        // end tracks the furthest byte written, to compare with the declared size below.
        end = std::max(end, static_cast<std::uint64_t>(offset) + size);
    }
    // A sparse file's last region may end before the file does.
    const auto declaredSize = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // For example, a sparse file declared as 1048576 bytes whose last data ends at 4096 is
    // extended by ftruncate to 1048576. When the data reaches the declared size, nothing is done.
    if (declaredSize > 0 && static_cast<std::uint64_t>(declaredSize) > end &&
        ::ftruncate(file.get(), static_cast<off_t>(declaredSize)) != 0) {
        failWriting(*path, errno);
    }
    // Set on the open descriptor after the last write, so no later write changes the times.
    if (times && ::futimens(file.get(), times->data()) != 0) failWriting(*path, errno);
    // close is checked because a deferred write error may only show there.
    if (!file.close()) failWriting(*path, errno);
}

}  // namespace nz
