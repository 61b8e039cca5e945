#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Runtime/VirtualMachineImage/ExtFilesystemEntryTree.hpp"
#include "Runtime/VirtualMachineImage/OCILayerBudget.hpp"
#include "Support/ConfinedDirectory.hpp"

struct archive_entry;

namespace nz {

class OCILayerArchive;

// Applies OCI image layers (tar, uncompressed or gzip or zstd), in order, to a directory tree, as
// an unprivileged user can: files are written owner-readable and directories owner-writable, and
// the owners, modes, modification times and extended attributes the layers give are kept in
// entries() instead. Whiteouts (".wh.NAME") and opaque whiteouts (".wh..wh..opq") remove what
// lower layers put there and never what their own layer writes: each layer is read twice, its
// whiteouts first, so a layer gives the same result, and is accepted or refused alike, wherever
// its whiteouts stand in it. Hard and symbolic links are made as links (a hard link to a
// symbolic link as a symbolic link of its own, as the disk holds it), and a file takes at most
// the 65,000 names ext4 holds; device nodes are only
// recorded (they cannot be made unprivileged). Nothing outside the root is ever reached: every
// path is resolved from the root without following a link, and an entry beneath a link or a
// file is refused (a whiteout there hides nothing), as are entries with "..", nested deeper than
// 256 or whose path below the root does not fit PATH_MAX, files larger than ext4 holds and hard
// links to directories. Every entry is charged what it costs against the disk the tree is bound
// for, and what is removed is given back (OCILayerBudget). What the applier holds follows the living
// tree, not the layers: one node per entry, holding its name, and a removed node's memory serves
// later ones.
class OCILayerApplier {
public:
    OCILayerApplier(std::filesystem::path root, const ExtFilesystemCapacity& disk);

    // Applies one layer blob of the given media type; see OCILayerArchive for what is read. Any
    // failed or short write fails the layer; a stop ends it before the next entry. Throws
    // VirtualMachineImageError, CancellationError.
    void apply(const std::filesystem::path& layerFile, const std::string& expectedDigest, const std::string& mediaType,
               std::stop_token stop = {});

    // Every entry the layers declared and no later layer removed, with the directories they imply.
    const ExtFilesystemEntryTree& entries() const { return entries_; }
    // What the budget holds for the tree as it stands, and what is left of the disk.
    OCILayerBudget::Books books() const { return budget_.books(); }
    std::uint64_t remainingBytes() const { return budget_.remainingBytes(); }
    std::uint64_t remainingInodes() const { return budget_.remainingInodes(); }

private:
    using Node = ExtFilesystemEntryTree::Node;
    static constexpr std::uint32_t noSharedInode = 0xffffffff;
    // Per node number: the blocks of the node's inode besides its name, and for a name of an
    // inode that hard links gave several names, that inode. Cleared when the node is removed,
    // since its number is given again.
    struct NodeState {
        std::uint32_t inodeBlocks = 0;
        std::uint32_t sharedInode = noSharedInode;
    };
    // An inode of several names, given back with its last name. Its attribute block is charged
    // while any of its names carries attributes that need one: the disk holds it once.
    struct SharedInode {
        std::uint32_t blocks = 0;
        std::uint32_t names = 0;
        std::uint32_t namesNeedingAttributeBlock = 0;
    };

    // whiteouts: whether this reading applies the layer's whiteouts or its other entries.
    void applyEntry(OCILayerArchive& layer, struct archive_entry* entry, bool whiteouts);
    void applyWhiteout(const std::string& path, const std::vector<std::string_view>& components);
    void applyNonWhiteout(OCILayerArchive& layer, struct archive_entry* entry, const std::string& path);
    // The deepest directory the tree holds along the first count components, and in found how
    // many it holds. Refuses a path through anything but a directory: a device node or a hard
    // link to one lives only in the tree, not on disk.
    Node deepestDirectory(const std::string& entryPath, const std::vector<std::string_view>& components,
                          std::size_t count, std::size_t& found) const;
    // Removes the node and everything below it, on disk and in the tree, giving back what each
    // costs. directory: the node's parent directory on disk.
    void removeSubtree(int directory, Node node);
    void release(Node node);
    // Records the node as one more name of the target's inode.
    void shareInode(Node target, Node node);
    // The parent directory of path, made with its missing ancestors, each counted against the
    // bound on entries read and charged as a directory.
    FileDescriptor openParent(const std::string& path, const std::vector<std::string_view>& components, Node& parent);
    // A directory entry for a directory the tree holds: recorded again, with nothing to make on
    // disk. False when the tree holds no directory there.
    bool redeclareDirectory(const std::string& path, const std::vector<std::string_view>& components,
                            const ExtFilesystemEntry& attributes, std::vector<ExtendedAttribute>& extended);
    void setExtendedAttributes(Node node, std::vector<ExtendedAttribute> attributes);
    // Of the node's inode, the names whose attributes need its attribute block; null for an inode
    // never given a second name, or for attributes that need no block.
    std::uint32_t* namesNeedingAttributeBlock(Node node, const std::vector<ExtendedAttribute>& attributes);
    // Charges or gives back the attributes of one name, the attribute block once for its inode.
    void chargeExtendedAttributes(Node node, const std::vector<ExtendedAttribute>& attributes);
    void releaseExtendedAttributes(Node node, const std::vector<ExtendedAttribute>& attributes);
    // How many names the node's inode has.
    std::uint32_t namesOf(Node node);
    NodeState& state(Node node);

    std::filesystem::path root_;
    ConfinedDirectory tree_;
    OCILayerBudget budget_;
    std::size_t maximumPathBytes_;
    ExtFilesystemEntryTree entries_;
    std::vector<NodeState> states_;
    std::vector<SharedInode> sharedInodes_;
    std::vector<std::uint32_t> freeSharedInodes_;
};

}  // namespace nz
