#pragma once

#include <string>
#include <vector>

#include "Runtime/VirtualMachineImage/ExtFilesystemEntry.hpp"

struct archive_entry;

namespace nz {

// The extended attributes a layer entry's header declares (pax "SCHILY.xattr." and
// "LIBARCHIVE.xattr." records), in the header's order, a name given again keeping its last
// value, then its POSIX access control lists given as "SCHILY.acl.access" and
// "SCHILY.acl.default" records, as system.posix_acl_access and _default: each named as ext4
// holds it and valued as the guest's kernel takes it on an entry of its type
// (ExtendedAttributeRules), and all of them fitting one inode. A list given both ways is kept as
// the attribute gives it where both say the same as the kernel reads them; two that differ, an
// NFSv4 list, a list naming a user or group without a numeric id, and one given as text alone
// naming 2147483647 (libarchive reads any larger id from text as this one) are refused. path: the
// entry's, for messages. Throws VirtualMachineImageError.
std::vector<ExtendedAttribute> extendedAttributesOf(struct archive_entry* entry, const std::string& path);

}  // namespace nz
