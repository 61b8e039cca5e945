#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "Runtime/VirtualMachine/ExtFilesystemEntry.hpp"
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
class OCILayerApplier {
public:
    // capacityBytes and inodeCount: the disk the tree is bound for.
    OCILayerApplier(std::filesystem::path root, std::uint64_t capacityBytes, std::uint64_t inodeCount);

    // Applies one layer blob of the given media type; see OCILayerArchive for what is read. Any
    // failed or short write fails the layer. Throws VirtualMachineImageError.
    void apply(const std::filesystem::path& layerFile, const std::string& expectedDigest, const std::string& mediaType);

    // Relative paths ("usr/bin/env"; "" is the root) of every entry the layers declared and no
    // later layer removed.
    const std::map<std::string, ExtFilesystemEntry>& entries() const { return entries_; }

private:
    struct LayerState;

    void applyEntry(OCILayerArchive& layer, struct archive_entry* entry, LayerState& state);
    void applyWhiteout(const std::string& path, LayerState& state);
    void removeLower(int directory, const std::string& path, const std::set<std::string>& writtenByLayer);
    void forget(const std::string& path);
    FileDescriptor openParent(const std::string& path);

    std::filesystem::path root_;
    ConfinedDirectory tree_;
    OCILayerBudget budget_;
    std::size_t maximumPathBytes_;
    std::map<std::string, ExtFilesystemEntry> entries_;
};

}  // namespace nz
