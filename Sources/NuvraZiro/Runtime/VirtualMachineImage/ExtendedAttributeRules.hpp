#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Runtime/VirtualMachineImage/ExtFilesystemEntry.hpp"

namespace nz {

// The extended attributes the root disk holds for one inode, as ExtFilesystemBuilder makes it
// (256-byte inodes, 4 KiB blocks, no attribute inodes) and libext2fs 1.47 writes them, and as
// the guest's kernel reads them back: which names, which values and which sets fit. The layers'
// reader, the budget and the disk build all ask here, so what a layer is allowed is what the
// disk holds.
class ExtendedAttributeRules {
public:
    ExtendedAttributeRules() = delete;

    // The most bytes of a whole name, its namespace included, that the kernel takes.
    static constexpr std::size_t maximumNameBytes = 255;
    // What one inode holds of its attributes' entries and values: its own room and one block.
    static constexpr std::uint64_t inodeRoomBytes = 88;
    static constexpr std::uint64_t blockRoomBytes = 4060;
    // The most attributes one inode holds, each taking at least 20 bytes.
    static constexpr std::size_t mostAttributes = (inodeRoomBytes + blockRoomBytes) / 20;

    // The part of a name ext4 stores, the name without its namespace prefix ("" for an access
    // control list); nothing for a name outside the namespaces ext4 holds ("user.", "trusted.",
    // "security." and the two "system.posix_acl_" names; never "system.data", its own inline
    // data), for an empty name within one, or one holding NUL.
    static std::optional<std::string_view> storedName(std::string_view name);

    // Why the guest's kernel would not take the value on an entry that is a directory or not;
    // nothing when it would. A POSIX access control list must be what setxattr takes (version 2,
    // a 4-byte header and 8-byte entries of known tags, a default one only on a directory) and
    // valid as posix_acl_valid sees it, naming no user or group twice; a file capability must be
    // of a revision exec reads, at that revision's size. Other values may be any bytes.
    static std::optional<std::string> valueProblem(const ExtendedAttribute& attribute, bool onDirectory);

    // The order to set attributes of held names and valid values in so that libext2fs holds
    // them all: it puts each in the inode's room while it still fits there, else in the block.
    // Their own order when that serves, else those that fill the inode's room most first;
    // nothing when no order serves.
    static std::optional<std::vector<std::size_t>> placementOrder(const std::vector<ExtendedAttribute>& attributes);
    // Whether attributes that fit one inode take its block, in whichever order they are set.
    static bool needBlock(const std::vector<ExtendedAttribute>& attributes);
};

}  // namespace nz
