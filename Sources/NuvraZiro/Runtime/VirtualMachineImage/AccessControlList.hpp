#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nz {

// One entry of a POSIX access control list as the kernel's "system.posix_acl_" attributes hold it.
struct AccessControlEntry {
    // The tags of <linux/posix_acl.h>, in the order a valid list holds them.
    enum Tag : std::uint16_t {
        owner = 0x01,
        user = 0x02,
        owningGroup = 0x04,
        group = 0x08,
        mask = 0x10,
        others = 0x20
    };
    static constexpr std::uint32_t undefinedID = 0xffffffff;

    std::uint16_t tag;
    std::uint16_t permissions = 4;   // read 4, write 2, execute 1
    std::uint32_t id = undefinedID;  // only a named user or group has one

    bool operator==(const AccessControlEntry&) const = default;
};

// The list as setxattr takes it: version 2, then each entry in the order given, little-endian.
std::string accessControlListValue(const std::vector<AccessControlEntry>& entries);
// The entries of such a value, in its order; nothing for a value of another version or of
// anything but a header and whole entries.
std::optional<std::vector<AccessControlEntry>> accessControlEntries(std::string_view value);

}  // namespace nz
