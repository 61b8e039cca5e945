#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nz::test {

// One entry of a POSIX access control list as setxattr takes it.
struct AccessControlEntry {
    // The tags of <linux/posix_acl.h>.
    enum Tag : std::uint16_t { owner = 0x01, user = 0x02, owningGroup = 0x04, group = 0x08, mask = 0x10, others = 0x20 };
    std::uint16_t tag;
    std::uint16_t permissions = 4;
    std::uint32_t id = 0xffffffff;
};

// An access control list as setxattr takes it: the version, then the entries, little-endian.
std::string accessControlList(const std::vector<AccessControlEntry>& entries, std::uint32_t version = 2);

// A file capability: its revision and flags, then zeros up to size.
std::string fileCapability(std::uint32_t revisionAndFlags, std::size_t size);

}  // namespace nz::test
