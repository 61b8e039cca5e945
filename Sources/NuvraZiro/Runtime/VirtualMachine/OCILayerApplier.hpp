#pragma once

#include <cstdint>
#include <array>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Runtime/VirtualMachine/ExtFilesystemEntryTree.hpp"
#include "Runtime/VirtualMachine/OCILayerBudget.hpp"
#include "Support/ConfinedDirectory.hpp"

struct archive_entry;

namespace nz {

class OCILayerArchive;

// Applies OCI image layers (tar, uncompressed or gzip or zstd), in order, to a directory tree, as
// an unprivileged user can: files are written owner-readable and directories owner-writable, and
// the owners and modes the layers give are kept in entries() instead. Whiteouts (".wh.NAME") and
// opaque whiteouts (".wh..wh..opq") remove what lower layers put there; hard and symbolic links
// are made as links; device nodes are only recorded (they cannot be made unprivileged).
// Nothing outside the root is ever reached: every path is resolved from the root without
// following a link, and an entry beneath a link or a file is refused, as are entries with "..",
// nested deeper than 256 or whose path below the root does not fit PATH_MAX. Every entry is
// charged what it costs the host against the disk the tree is bound for (OCILayerBudget).
// What the applier holds follows the tree, not the layers: one node per entry, holding its name,
// and a whiteout costs what it removes (an opaque one takes a directory's lower content once).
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
    using Times = std::array<struct timespec, 2>;
    struct LayerState;
    // The last layer that wrote a node or something below it, and the last whose opaque whiteout
    // emptied it: a whiteout hides only what lower layers put there, and once per layer.
    struct Marks {
        std::uint32_t written = 0;
        std::uint32_t opaque = 0;
    };

    void applyEntry(OCILayerArchive& layer, struct archive_entry* entry, LayerState& state);
    void applyWhiteout(const std::string& path, const std::vector<std::string_view>& components);
    // The deepest directory the tree holds along the first count components, and in found how
    // many it holds. Refuses a path through anything but a directory: a device node or a hard
    // link to one lives only in the tree, not on disk.
    Node deepestDirectory(const std::string& entryPath, const std::vector<std::string_view>& components,
                          std::size_t count, std::size_t& found) const;
    void removeLower(int directory, Node node);
    // The parent directory of path, made with its missing ancestors, each charged as a directory.
    FileDescriptor openParent(const std::string& path, const std::vector<std::string_view>& components, Node& parent);
    // A directory entry for a directory the tree holds: recorded again, with nothing to make on
    // disk. False when the tree holds no directory there.
    bool redeclareDirectory(const std::string& path, const std::vector<std::string_view>& components,
                            const ExtFilesystemEntry& attributes, const std::optional<Times>& times, LayerState& state);
    // Marks the node and its ancestors written by this layer.
    void markWritten(Node node);
    Marks& marks(Node node);

    std::filesystem::path root_;
    ConfinedDirectory tree_;
    OCILayerBudget budget_;
    std::size_t maximumPathBytes_;
    ExtFilesystemEntryTree entries_;
    std::vector<Marks> marks_;
    std::uint32_t layerNumber_ = 0;
};

}  // namespace nz
