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

    // What an attribute is set on; special: a device node, FIFO or socket.
    enum class EntryKind { directory, regularFile, symbolicLink, special };

    // Why the image does not take the attribute on an entry of that kind; nothing when it does.
    // What the guest's kernel would refuse is refused: ext4 keeps no access control list on a
    // symbolic link (setxattr answers EOPNOTSUPP there), a default list only on a directory, and
    // the kernel takes "user." attributes only on a regular file or a directory (elsewhere the
    // guest would list a name it can neither read nor remove). A file capability on a symbolic
    // link, which ext4 keeps but exec never heeds (it runs the link's target), is refused too,
    // rather than carried as a grant that grants nothing. A POSIX access control list must be what
    // setxattr takes (version 2, a 4-byte header and 8-byte entries of known tags) and what
    // posix_acl_valid takes (one owner, named users, one owning group, named groups, a mask
    // wherever any are named, one others entry, in that order, no permission beyond read, write and
    // execute, no undefined id). Two stricter than the kernel: a list without entries (which
    // setxattr takes as removing the list) and a user or group named twice (of which the kernel
    // heeds the first) are refused. A file capability must be what setxattr takes: revision 2 at 20
    // bytes or revision 3 at 24, no flag but the effective one, and in revision 3 a root user id
    // other than -1. Other values may be any bytes.
    static std::optional<std::string> valueProblem(const ExtendedAttribute& attribute, EntryKind kind);

    // The permission bits the kernel keeps beside these attributes (held names and valid
    // values): where the access list has a mask, the group's bits are the mask's, and only then
    // does the kernel heed the list for others than the owner.
    static std::uint32_t permissionsBeside(std::uint32_t permissions, const std::vector<ExtendedAttribute>& attributes);

    // The order to set attributes of held names and valid values in so that libext2fs holds
    // them all: it puts each in the inode's room while it still fits there, else in the block.
    // Their own order when that serves, else those that fill the inode's room most first;
    // nothing when no order serves.
    static std::optional<std::vector<std::size_t>> placementOrder(const std::vector<ExtendedAttribute>& attributes);
    // Whether attributes that fit one inode take its block, in whichever order they are set.
    static bool needBlock(const std::vector<ExtendedAttribute>& attributes);
};

}  // namespace nz
