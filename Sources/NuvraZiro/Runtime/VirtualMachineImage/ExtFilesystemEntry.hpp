#pragma once

#include <cstdint>
#include <string>

namespace nz {

// What an image's layers say about one file-system entry that an unprivileged unpack cannot
// give the file on disk: owner, group, the full mode (type and permission bits, set-id bits
// included), for a device node its numbers, and the modification time, whole (the host's copy
// into the image would cut it to 32-bit seconds).
struct ExtFilesystemEntry {
    std::uint32_t userID = 0;
    std::uint32_t groupID = 0;
    std::uint32_t mode = 0;
    std::uint32_t deviceMajor = 0;
    std::uint32_t deviceMinor = 0;
    std::uint32_t modifiedNanoseconds = 0;
    std::int64_t modifiedSeconds = 0;  // since the epoch; before it is negative

    bool operator==(const ExtFilesystemEntry&) const = default;
};

// One extended attribute of an entry, its full name with its namespace ("user.origin",
// "security.capability") and its raw value.
struct ExtendedAttribute {
    std::string name;
    std::string value;

    bool operator==(const ExtendedAttribute&) const = default;
};

}  // namespace nz
