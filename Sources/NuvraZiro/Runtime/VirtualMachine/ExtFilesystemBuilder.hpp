#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "Runtime/VirtualMachine/ExtFilesystemEntry.hpp"

namespace nz {

// Builds an ext4 disk image from a directory tree without privileges: a sparse file of the
// capacity, "mkfs.ext4 -d" to copy the tree in, then one batch of "debugfs -w" commands that
// gives every entry the owner, group and mode the image declares (and makes its device nodes).
// The tools run with an empty environment.
class ExtFilesystemBuilder {
public:
    struct Tools {
        std::string makeFilesystem;  // mkfs.ext4
        std::string debugFilesystem; // debugfs
    };

    explicit ExtFilesystemBuilder(Tools tools);
    static ExtFilesystemBuilder system();

    // entries: relative paths ("" for the root) with their declared attributes. Directories of
    // the tree that entries does not name become root-owned 0755; the root too. scratch is a
    // directory for the command file. Throws VirtualMachineImageError, PlatformFileError or
    // SubprocessError.
    void build(const std::filesystem::path& tree, const std::map<std::string, ExtFilesystemEntry>& entries,
               const std::filesystem::path& destination, std::uint64_t capacityBytes,
               const std::filesystem::path& scratch) const;

    // The debugfs commands that set what entries declare for the tree (exposed for tests).
    static std::string attributeCommands(const std::filesystem::path& tree,
                                         const std::map<std::string, ExtFilesystemEntry>& entries);

private:
    Tools tools_;
};

}  // namespace nz
