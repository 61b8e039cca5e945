#pragma once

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
// refused.
class OCILayerApplier {
public:
    explicit OCILayerApplier(std::filesystem::path root);

    // Applies one layer blob; its bytes are checked against the digest ("sha256:...") while they
    // are read. Throws VirtualMachineImageError.
    void apply(const std::filesystem::path& layerFile, const std::string& expectedDigest);

    // Relative paths ("usr/bin/env"; "" is the root) of every entry the layers declared and no
    // later layer removed.
    const std::map<std::string, ExtFilesystemEntry>& entries() const { return entries_; }

private:
    void removeLower(const std::string& path, const std::set<std::string>& writtenByLayer);
    void forget(const std::string& path);

    std::filesystem::path root_;
    std::map<std::string, ExtFilesystemEntry> entries_;
};

}  // namespace nz
