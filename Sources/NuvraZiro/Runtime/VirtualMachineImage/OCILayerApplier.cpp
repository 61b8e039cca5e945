#include "Runtime/VirtualMachineImage/OCILayerApplier.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachineImage/ExtFilesystemBuilder.hpp"
#include "Runtime/VirtualMachineImage/ExtendedAttributeRules.hpp"
#include "Runtime/VirtualMachineImage/OCILayerArchive.hpp"
#include "Runtime/VirtualMachineImage/OCILayerEntryAttributes.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/Sleep.hpp"

namespace nz {

namespace {

constexpr std::string_view whiteoutPrefix = ".wh.";
constexpr std::string_view opaqueWhiteout = ".wh..wh..opq";
// Every host path below the root fits PATH_MAX, so each system call sees all of it. mkfs.ext4 -d
// (e2fsprogs 1.47.0) corrupts its heap on trees nested about 1,000 deep; real images stay far
// below both bounds.
constexpr std::size_t maximumDepth = 256;
// The most names ext4 gives one inode; mkfs.ext4 -d counts links in 16 bits, wrapping past 65,535.
constexpr std::uint32_t mostNamesOfAnInode = 65000;

using Tree = ExtFilesystemEntryTree;

// "./usr//bin/" -> "usr/bin"; nothing for a path with a ".." segment.
std::optional<std::string> normalizedPath(std::string_view raw) {
    std::string result;
    std::size_t start = 0;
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

[[noreturn]] void failWriting(const std::string& path, int error) {
    if (error == ELOOP || error == ENOTDIR) fail("layer entry " + shown(path) + " lies beneath a link or a file");
    fail("layer entry " + shown(path) + " cannot be written: " + std::strerror(error));
}

void requireBoundedPath(const std::string& path, std::size_t maximumBytes) {
    if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) >= maximumDepth) {
        fail("layer entry " + shown(path) + " is nested more than " + std::to_string(maximumDepth) + " deep");
    }
    if (path.size() > maximumBytes) {
        fail("layer entry " + shown(path) + " has a path longer than " + std::to_string(maximumBytes) + " bytes");
    }
}

bool isDevice(std::uint32_t mode) { return (mode & S_IFMT) == S_IFCHR || (mode & S_IFMT) == S_IFBLK; }

bool isSymbolicLink(const ExtFilesystemEntry* entry) { return entry && (entry->mode & S_IFMT) == S_IFLNK; }

// Refused before the file is written: the disk build would fail, or make a damaged disk, only
// once the whole image is unpacked.
void requireFileFits(const std::string& path, std::uint64_t bytes) {
    if (bytes > OCILayerBudget::largestFileBytes) {
        fail("layer entry " + shown(path) + " is a file of " + std::to_string(bytes) + " bytes, more than ext4's " +
             std::to_string(OCILayerBudget::largestFileBytes) + " bytes for one file");
    }
}

// The rest of the current entry's data, read rather than left for libarchive to skip, so that the
// count of what is decompressed stops it block by block.
void readRemainingData(OCILayerArchive& layer) {
    const void* block = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    while (layer.nextData(block, size, offset)) {
    }
}

}  // namespace

OCILayerApplier::OCILayerApplier(std::filesystem::path root, const ExtFilesystemCapacity& disk)
    : root_(std::move(root)), tree_(root_), budget_(disk) {
    const std::size_t rootBytes = root_.native().size() + 1;
    maximumPathBytes_ = rootBytes < PATH_MAX - 1 ? PATH_MAX - 1 - rootBytes : 0;
}

OCILayerApplier::NodeState& OCILayerApplier::state(Node node) {
    if (node >= states_.size()) states_.resize(static_cast<std::size_t>(node) + 1);
    return states_[node];
}

OCILayerApplier::Node OCILayerApplier::deepestDirectory(const std::string& entryPath,
                                                        const std::vector<std::string_view>& components,
                                                        std::size_t count, std::size_t& found) const {
    auto current = Tree::root;
    for (found = 0; found < count; ++found) {
        const auto next = entries_.child(current, components[found]);
        if (next == Tree::none) break;
        if (!entries_.isDirectory(next)) fail("layer entry " + shown(entryPath) + " lies beneath a link or a file");
        current = next;
    }
    return current;
}

void OCILayerApplier::shareInode(Node target, Node node) {
    auto& held = state(target);
    if (held.sharedInode == noSharedInode) {
        if (freeSharedInodes_.empty()) {
            held.sharedInode = static_cast<std::uint32_t>(sharedInodes_.size());
            sharedInodes_.emplace_back();
        } else {
            held.sharedInode = freeSharedInodes_.back();
            freeSharedInodes_.pop_back();
        }
        const auto* attributes = entries_.extendedAttributes(target);
        sharedInodes_[held.sharedInode] = {held.inodeBlocks, 1,
                                           attributes && ExtendedAttributeRules::needBlock(*attributes) ? 1u : 0u};
    }
    const auto shared = held.sharedInode;
    ++sharedInodes_[shared].names;
    state(node).sharedInode = shared;
}

std::uint32_t OCILayerApplier::namesOf(Node node) {
    const auto shared = state(node).sharedInode;
    return shared == noSharedInode ? 1 : sharedInodes_[shared].names;
}

std::uint32_t* OCILayerApplier::namesNeedingAttributeBlock(Node node,
                                                           const std::vector<ExtendedAttribute>& attributes) {
    const auto shared = state(node).sharedInode;
    if (shared == noSharedInode || !ExtendedAttributeRules::needBlock(attributes)) return nullptr;
    return &sharedInodes_[shared].namesNeedingAttributeBlock;
}

void OCILayerApplier::chargeExtendedAttributes(Node node, const std::vector<ExtendedAttribute>& attributes) {
    auto* needing = namesNeedingAttributeBlock(node, attributes);
    budget_.chargeExtendedAttributes(attributes, needing && *needing > 0);
    if (needing) ++*needing;
}

void OCILayerApplier::releaseExtendedAttributes(Node node, const std::vector<ExtendedAttribute>& attributes) {
    auto* needing = namesNeedingAttributeBlock(node, attributes);
    if (needing) --*needing;
    budget_.releaseExtendedAttributes(attributes, needing && *needing > 0);
}

void OCILayerApplier::release(Node node) {
    budget_.releaseName(entries_.name(node));
    if (const auto* attributes = entries_.extendedAttributes(node)) releaseExtendedAttributes(node, *attributes);
    const auto held = std::exchange(state(node), NodeState{});
    auto blocks = held.inodeBlocks;
    if (held.sharedInode != noSharedInode) {
        auto& shared = sharedInodes_[held.sharedInode];
        // Of n names, n - 1 were charged as hard links.
        if (--shared.names > 0) {
            budget_.releaseHardLink();
            return;
        }
        blocks = shared.blocks;
        freeSharedInodes_.push_back(held.sharedInode);
    }
    budget_.releaseInode(static_cast<std::uint64_t>(blocks) * ExtFilesystemBuilder::blockBytes);
}

void OCILayerApplier::removeSubtree(int directory, Node node) {
    // Walked through the tree's own names, so no directory is ever listed whole, and only the
    // directories along the way are held open. A device node exists only in the tree.
    std::vector<FileDescriptor> opened;
    const auto top = [&] { return opened.empty() ? directory : opened.back().get(); };
    auto current = node;
    while (true) {
        for (auto below = entries_.firstChild(current); below != Tree::none; below = entries_.firstChild(current)) {
            try {
                opened.push_back(openChildDirectory(top(), entries_.name(current)));
            } catch (const PlatformFileError& error) {
                failWriting(entries_.path(current), error.errorNumber());
            }
            current = below;
        }
        const std::string name(entries_.name(current));
        if (::unlinkat(top(), name.c_str(), entries_.isDirectory(current) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            failWriting(entries_.path(current), errno);
        }
        const auto up = entries_.parent(current);
        release(current);
        entries_.remove(current);
        if (current == node) return;
        if (const auto sibling = entries_.firstChild(up); sibling != Tree::none) {
            current = sibling;
            continue;
        }
        opened.pop_back();
        current = up;
    }
}

FileDescriptor OCILayerApplier::openParent(const std::string& path, const std::vector<std::string_view>& components,
                                           Node& parent) {
    const auto count = components.size() - 1;
    std::size_t known = 0;
    parent = deepestDirectory(path, components, count, known);
    FileDescriptor directory;
    try {
        // Each counts against the bound on entries read: a deep path made and removed again and
        // again costs the host no more work than the entries that bound allows.
        directory = tree_.makeDirectories(parentOf(path), 0700, [&](std::string_view made) {
            budget_.countMadeDirectory();
            budget_.chargeDirectory(baseNameOf(std::string(made)));
        });
    } catch (const PlatformFileError& error) {
        failWriting(path, error.errorNumber());
    }
    for (; known < count; ++known) {
        parent = entries_.addChild(parent, components[known]);
        state(parent).inodeBlocks = 1;
    }
    return directory;
}

bool OCILayerApplier::redeclareDirectory(const std::string& path, const std::vector<std::string_view>& components,
                                         const ExtFilesystemEntry& attributes,
                                         std::vector<ExtendedAttribute>& extended) {
    std::size_t found = 0;
    const auto parent = deepestDirectory(path, components, components.size() - 1, found);
    if (found < components.size() - 1) return false;
    const auto node = entries_.child(parent, components.back());
    if (node == Tree::none || !entries_.isDirectory(node)) return false;
    entries_.declare(node, attributes);
    setExtendedAttributes(node, std::move(extended));
    return true;
}

void OCILayerApplier::setExtendedAttributes(Node node, std::vector<ExtendedAttribute> attributes) {
    if (const auto* held = entries_.extendedAttributes(node)) releaseExtendedAttributes(node, *held);
    entries_.setExtendedAttributes(node, {});
    if (attributes.empty()) return;
    chargeExtendedAttributes(node, attributes);
    entries_.setExtendedAttributes(node, std::move(attributes));
}

void OCILayerApplier::apply(const std::filesystem::path& layerFile, const std::string& expectedDigest,
                            const std::string& mediaType, std::stop_token stop) {
    // Whiteouts hide only what lower layers made: read first, they find nothing of their own
    // layer yet. Each reading checks the blob against its digest. The first reading meets every
    // header and decompresses every byte, so it alone counts them; the second, of the same bytes,
    // reads no more than the first did.
    std::uint64_t firstReading = 0;
    for (const bool whiteouts : {true, false}) {
        std::uint64_t read = 0;
        OCILayerArchive layer(layerFile, expectedDigest, mediaType, [&](std::uint64_t bytes) {
            if (whiteouts) budget_.countData(bytes);
            read += bytes;
            if (!whiteouts && read > firstReading) fail("layer " + expectedDigest + " does not match its digest");
        });
        while (auto* entry = layer.nextEntry()) {
            checkCancellation(stop);
            if (whiteouts) budget_.countEntry();
            applyEntry(layer, entry, whiteouts);
            if (whiteouts) readRemainingData(layer);
        }
        layer.finish();
        firstReading = read;
    }
}

void OCILayerApplier::applyEntry(OCILayerArchive& layer, struct archive_entry* entry, bool whiteouts) {
    const char* rawPath = archive_entry_pathname(entry);
    const auto path = normalizedPath(rawPath ? rawPath : "");
    if (!path) fail("layer entry " + shown(rawPath ? rawPath : "") + " leaves the root");
    requireBoundedPath(*path, maximumPathBytes_);
    if (baseNameOf(*path).starts_with(whiteoutPrefix) != whiteouts) return;
    if (whiteouts) {
        applyWhiteout(*path, Tree::components(*path));
    } else {
        applyNonWhiteout(layer, entry, *path);
    }
}

void OCILayerApplier::applyWhiteout(const std::string& path, const std::vector<std::string_view>& components) {
    const auto name = components.back();
    const auto hidden = name.substr(whiteoutPrefix.size());
    if (hidden.empty() || hidden == "." || hidden == "..") {
        fail("layer entry " + shown(path) + " is a whiteout that names no entry");
    }
    // What is hidden can only stand in a directory: nothing of the lower layers stands beneath
    // a file or a symbolic link, whose target is never followed (a directory replacing a lower
    // link carries its own opaque whiteout).
    auto directory = Tree::root;
    for (std::size_t index = 0; index + 1 < components.size(); ++index) {
        const auto next = entries_.child(directory, components[index]);
        if (next == Tree::none || !entries_.isDirectory(next)) return;
        directory = next;
    }
    const bool opaque = name == opaqueWhiteout;
    const auto first = opaque ? entries_.firstChild(directory) : entries_.child(directory, hidden);
    if (first == Tree::none) return;
    FileDescriptor opened;
    try {
        opened = tree_.openDirectory(parentOf(path));
    } catch (const PlatformFileError& error) {
        failWriting(path, error.errorNumber());
    }
    if (!opaque) {
        removeSubtree(opened.get(), first);
        return;
    }
    for (auto child = first; child != Tree::none; child = entries_.firstChild(directory)) {
        removeSubtree(opened.get(), child);
    }
}

void OCILayerApplier::applyNonWhiteout(OCILayerArchive& layer, struct archive_entry* entry, const std::string& path) {
    // A hard link is one whatever type its mode claims.
    const char* hardLink = archive_entry_hardlink(entry);
    const auto type = hardLink ? 0 : archive_entry_filetype(entry);
    ExtFilesystemEntry attributes{static_cast<std::uint32_t>(archive_entry_uid(entry)),
                                  static_cast<std::uint32_t>(archive_entry_gid(entry)),
                                  static_cast<std::uint32_t>(type | archive_entry_perm(entry)),
                                  static_cast<std::uint32_t>(archive_entry_rdevmajor(entry)),
                                  static_cast<std::uint32_t>(archive_entry_rdevminor(entry)),
                                  static_cast<std::uint32_t>(archive_entry_mtime_nsec(entry)),
                                  static_cast<std::int64_t>(archive_entry_mtime(entry))};
    // libarchive folds a "SCHILY.acl.access" list's owning group entry into the mode, where the
    // kernel keeps the list's mask.
    const auto keptPermissions = [&](const std::vector<ExtendedAttribute>& extended) {
        attributes.mode = type | ExtendedAttributeRules::permissionsBeside(archive_entry_perm(entry), extended);
    };
    if (path.empty()) {
        if (type == AE_IFDIR) {
            auto extended = extendedAttributesOf(entry, path);
            keptPermissions(extended);
            entries_.declare(Tree::root, attributes);
            setExtendedAttributes(Tree::root, std::move(extended));
        }
        return;
    }
    if (type == AE_IFSOCK) return;
    const auto components = Tree::components(path);
    const std::string name(components.back());

    auto extended = extendedAttributesOf(entry, path);
    keptPermissions(extended);
    std::optional<std::string> linkTarget;
    if (hardLink) {
        linkTarget = normalizedPath(hardLink);
        if (!linkTarget || linkTarget->empty()) fail("layer hard link " + shown(hardLink) + " leaves the root");
        requireBoundedPath(*linkTarget, maximumPathBytes_);
    }
    if (type == AE_IFDIR && redeclareDirectory(path, components, attributes, extended)) return;

    Node parentNode = Tree::root;
    const auto parent = openParent(path, components, parentNode);
    struct stat existing {};
    const bool exists = ::fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) failWriting(path, errno);
    const bool keepDirectory = exists && S_ISDIR(existing.st_mode) && type == AE_IFDIR;
    const auto recorded = entries_.child(parentNode, name);
    if (!keepDirectory) {
        if (recorded != Tree::none) {
            removeSubtree(parent.get(), recorded);
        } else if (exists) {
            try {
                removeBeneath(parent.get(), name);
            } catch (const PlatformFileError& error) {
                failWriting(path, error.errorNumber());
            }
        }
    }

    // A hard link's target is looked up once what its own path replaced is gone: a link cannot
    // keep what it replaced.
    Node target = Tree::none;
    FileDescriptor targetDirectory;
    std::string linkedSymbolicLink;
    if (linkTarget) {
        target = entries_.lookup(*linkTarget);
        if (target != Tree::none && entries_.isDirectory(target)) {
            fail("layer hard link " + shown(path) + " names the directory " + shown(*linkTarget) +
                 ", and a directory has one name only");
        }
        const auto* declared = target == Tree::none ? nullptr : entries_.declaration(target);
        if (!declared || *linkTarget == path) fail("layer hard link " + shown(path) + " names no entry of the image");
        // One inode: its attributes are the target's.
        attributes = *declared;
        const auto* held = entries_.extendedAttributes(target);
        extended = held ? *held : std::vector<ExtendedAttribute>{};
        if (!isDevice(attributes.mode)) {
            try {
                targetDirectory = tree_.openDirectory(parentOf(*linkTarget));
            } catch (const PlatformFileError& error) {
                failWriting(*linkTarget, error.errorNumber());
            }
        }
        if (isSymbolicLink(&attributes)) {
            linkedSymbolicLink.resize(PATH_MAX);
            const auto read = ::readlinkat(targetDirectory.get(), baseNameOf(*linkTarget).c_str(),
                                           linkedSymbolicLink.data(), linkedSymbolicLink.size());
            if (read < 0) failWriting(*linkTarget, errno);
            linkedSymbolicLink.resize(static_cast<std::size_t>(read));
        }
    }
    const char* symbolicLink = type == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
    const std::string symbolicLinkTarget = symbolicLink ? symbolicLink : "";
    // Charged before anything is recorded or made. mkfs.ext4 gives each name of a symbolic link
    // an inode of its own, and a device node lives only in the tree: neither shares an inode.
    std::uint64_t inodeBytes = 0;
    const bool sharesInode = linkTarget && !isDevice(attributes.mode) && !isSymbolicLink(&attributes);
    if (sharesInode) {
        if (namesOf(target) >= mostNamesOfAnInode) {
            fail("layer hard link " + shown(path) + " gives " + shown(*linkTarget) + " more than the " +
                 std::to_string(mostNamesOfAnInode) + " names ext4 holds for one file");
        }
        budget_.chargeHardLink(name);
    } else if (linkTarget && isSymbolicLink(&attributes)) {
        inodeBytes = budget_.chargeSymbolicLink(name, linkedSymbolicLink.size());
    } else if (linkTarget) {
        inodeBytes = budget_.chargeFile(name);
    } else if (type == AE_IFDIR) {
        if (!keepDirectory) inodeBytes = budget_.chargeDirectory(name);
    } else if (type == AE_IFLNK) {
        inodeBytes = budget_.chargeSymbolicLink(name, symbolicLinkTarget.size());
    } else {
        inodeBytes = budget_.chargeFile(name);
    }
    // A repeated directory keeps its node: one record per path, whatever the layers repeat.
    const auto node = entries_.addChild(parentNode, name);
    entries_.declare(node, attributes);
    if (!keepDirectory)
        state(node).inodeBlocks = static_cast<std::uint32_t>(inodeBytes / ExtFilesystemBuilder::blockBytes);
    if (sharesInode) shareInode(target, node);
    setExtendedAttributes(node, std::move(extended));

    if (linkTarget) {
        if (isDevice(attributes.mode)) return;
        // mkfs.ext4 gives each name of a symbolic link an inode of its own: made so here too, a
        // name is never refused by the host's limit on one inode's names.
        if (isSymbolicLink(&attributes)) {
            if (::symlinkat(linkedSymbolicLink.c_str(), parent.get(), name.c_str()) != 0) failWriting(path, errno);
            return;
        }
        if (::linkat(targetDirectory.get(), baseNameOf(*linkTarget).c_str(), parent.get(), name.c_str(), 0) != 0) {
            failWriting(path, errno);
        }
        return;
    }
    switch (type) {
    case AE_IFCHR:
    case AE_IFBLK: return;  // made in the file system image itself
    case AE_IFDIR:
        if (!keepDirectory && ::mkdirat(parent.get(), name.c_str(), 0700) != 0) failWriting(path, errno);
        return;
    case AE_IFLNK:
        if (::symlinkat(symbolicLinkTarget.c_str(), parent.get(), name.c_str()) != 0) failWriting(path, errno);
        return;
    case AE_IFIFO:
        if (::mkfifoat(parent.get(), name.c_str(), 0600) != 0) failWriting(path, errno);
        return;
    default: break;
    }

    // A regular file; libarchive's reader gives any other type it meets as one.
    const auto declaredSize = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    requireFileFits(path, static_cast<std::uint64_t>(std::max<std::int64_t>(declaredSize, 0)));
    FileDescriptor file(
        ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file) failWriting(path, errno);
    OCILayerBudget::FileData data(budget_);
    std::uint64_t end = 0;
    const void* block = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    while (layer.nextData(block, size, offset)) {
        if (offset < 0) fail("layer entry " + shown(path) + " has data before its start");
        requireFileFits(path, static_cast<std::uint64_t>(offset) + size);
        data.charge(static_cast<std::uint64_t>(offset), size);
        state(node).inodeBlocks = static_cast<std::uint32_t>(data.bytes() / ExtFilesystemBuilder::blockBytes);
        const auto* bytes = static_cast<const char*>(block);
        for (std::size_t done = 0; done < size;) {
            const auto count =
                ::pwrite(file.get(), bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) failWriting(path, count < 0 ? errno : ENOSPC);
            done += static_cast<std::size_t>(count);
        }
        end = std::max(end, static_cast<std::uint64_t>(offset) + size);
    }
    // A sparse file's last region may end before the file does.
    if (declaredSize > 0 && static_cast<std::uint64_t>(declaredSize) > end &&
        ::ftruncate(file.get(), static_cast<off_t>(declaredSize)) != 0) {
        failWriting(path, errno);
    }
    if (!file.close()) failWriting(path, errno);
}

}  // namespace nz
