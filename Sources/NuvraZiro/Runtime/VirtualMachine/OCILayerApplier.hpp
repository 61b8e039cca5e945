#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "Runtime/VirtualMachine/ExtFilesystemEntry.hpp"

namespace nz {

// Applies OCI image layers (tar, gzip or other compressed tar), in order, to a directory tree,
// as an unprivileged user can: files are written owner-readable and directories owner-writable,
// and the owners and modes the layers give are kept in entries() instead. Whiteouts (".wh.NAME")
// and opaque whiteouts (".wh..wh..opq") remove what lower layers put there; hard and symbolic
// links are made as links; device nodes are only recorded (they cannot be made unprivileged).
// Nothing is written outside the root: entries with ".." or going through a symbolic link are
// refused, and so are entries nested deeper than 256 or whose path below the root does not fit
// PATH_MAX. All layers together write at most byteBudget bytes of file data (the disk they are
// bound for holds no more).
class OCILayerApplier {
public:
    OCILayerApplier(std::filesystem::path root, std::uint64_t byteBudget);

    // Applies one layer blob, which must be a regular file (a link, FIFO or device is refused
    // without blocking); its bytes are checked against the digest ("sha256:...") while they are
    // read. Any failed or short write fails the layer. Throws VirtualMachineImageError.
    void apply(const std::filesystem::path& layerFile, const std::string& expectedDigest);

    // Relative paths ("usr/bin/env"; "" is the root) of every entry the layers declared and no
    // later layer removed.
    const std::map<std::string, ExtFilesystemEntry>& entries() const { return entries_; }

private:
    void removeLower(const std::string& path, const std::set<std::string>& writtenByLayer);
    void forget(const std::string& path);

    std::filesystem::path root_;
    std::uint64_t remainingBytes_;
    std::uint64_t byteBudget_;
    std::map<std::string, ExtFilesystemEntry> entries_;
};

}  // namespace nz
