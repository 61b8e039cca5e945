#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
// lower layers put there, wherever they stand in their layer, and never what their own layer
// writes; hard and symbolic links are made as links; device nodes are only recorded (they cannot
// be made unprivileged). Nothing outside the root is ever reached: every path is resolved from
// the root without following a link, and an entry beneath a link or a file is refused (a
// whiteout there hides nothing, but beneath a symbolic link it is refused too), as are entries
// with "..", nested deeper than 256 or whose path below the root does not fit PATH_MAX. Every
// entry is charged what it costs the host against the disk the tree is bound for, and what is
// removed is given back (OCILayerBudget). What the applier holds follows the tree, not the
// layers: one node per entry, holding its name, and a whiteout costs what it removes.
class OCILayerApplier {
public:
    // capacityBytes and inodeCount: the disk the tree is bound for.
    OCILayerApplier(std::filesystem::path root, std::uint64_t capacityBytes, std::uint64_t inodeCount);

    // Applies one layer blob of the given media type; see OCILayerArchive for what is read. Any
    // failed or short write fails the layer. Throws VirtualMachineImageError.
    void apply(const std::filesystem::path& layerFile, const std::string& expectedDigest, const std::string& mediaType);

    // Every entry the layers declared and no later layer removed, with the directories they imply.
    const ExtFilesystemEntryTree& entries() const { return entries_; }

private:
    using Node = ExtFilesystemEntryTree::Node;
    // Per node number: the last layer that wrote the node or something below it, the last that
    // declared the node itself and the last that removed everything lower layers put below it (a
    // whiteout hides only what lower layers put there, and each directory's lower content goes
    // once per layer); the bytes of the node's inode besides its name; for a hard link, the node
    // whose inode it names, and for that node, how many names besides its own the inode has. A
    // node's inode is given back with its last name.
    struct NodeState {
        std::uint32_t written = 0;
        std::uint32_t declared = 0;
        std::uint32_t lowerGone = 0;
        std::uint32_t inodeBlocks = 0;
        Node inode = ExtFilesystemEntryTree::none;
        std::uint32_t otherNames = 0;
    };
    class OpenedDirectory;

    void applyEntry(OCILayerArchive& layer, struct archive_entry* entry);
    void applyWhiteout(const std::string& path, const std::vector<std::string_view>& components);
    // The deepest directory the tree holds along the first count components, and in found how
    // many it holds. Refuses a path through anything but a directory: a device node or a hard
    // link to one lives only in the tree, not on disk.
    Node deepestDirectory(const std::string& entryPath, const std::vector<std::string_view>& components,
                          std::size_t count, std::size_t& found) const;
    // Removes what lower layers put below node; what this layer wrote stays, and a directory it
    // only passes through loses what lower layers declared of it.
    void removeLowerBelow(Node node, OpenedDirectory& directory);
    // For a node this layer wrote: what it declared stays, a directory it only passes through is
    // what it would be had the lower one never been, and below it only this layer's entries stay.
    // parent: the node's parent directory on disk.
    void keepThisLayers(Node node, OpenedDirectory& parent);
    // Removes the node and everything below it, on disk and in the tree, giving back what each
    // costs. directory: the node's parent directory on disk.
    void removeSubtree(int directory, Node node);
    void release(Node node);
    // The parent directory of path, made with its missing ancestors, each charged as a directory.
    FileDescriptor openParent(const std::string& path, const std::vector<std::string_view>& components, Node& parent);
    // A directory entry for a directory the tree holds: recorded again, with nothing to make on
    // disk. False when the tree holds no directory there.
    bool redeclareDirectory(const std::string& path, const std::vector<std::string_view>& components,
                            const ExtFilesystemEntry& attributes, std::vector<ExtendedAttribute>& extended);
    void setExtendedAttributes(Node node, std::vector<ExtendedAttribute> attributes);
    // Marks the node declared by this layer, and it and its ancestors written.
    void markDeclared(Node node);
    void markWritten(Node node);
    NodeState& state(Node node);

    std::filesystem::path root_;
    ConfinedDirectory tree_;
    OCILayerBudget budget_;
    std::size_t maximumPathBytes_;
    ExtFilesystemEntryTree entries_;
    std::vector<NodeState> states_;
    std::uint32_t layerNumber_ = 0;
};

}  // namespace nz
