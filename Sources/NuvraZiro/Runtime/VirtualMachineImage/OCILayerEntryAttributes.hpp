#pragma once

#include <string>
#include <vector>

#include "Runtime/VirtualMachineImage/ExtFilesystemEntry.hpp"

struct archive_entry;

namespace nz {

// The extended attributes a layer entry's header declares (pax "SCHILY.xattr." and
// "LIBARCHIVE.xattr." records), in the header's order, a name given again keeping its last
// value: each named as ext4 holds it and valued as the guest's kernel takes it
// (ExtendedAttributeRules), and all of them fitting one inode. path: the entry's, for messages.
// Throws VirtualMachineImageError.
std::vector<ExtendedAttribute> extendedAttributesOf(struct archive_entry* entry, const std::string& path);

}  // namespace nz
