#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Runtime/VirtualMachineImage/AccessControlList.hpp"

namespace nz::test {

using AccessControlEntry = nz::AccessControlEntry;

// An access control list as setxattr takes it, or of another version for a test of refusals.
std::string accessControlList(const std::vector<AccessControlEntry>& entries, std::uint32_t version = 2);

// A file capability: its revision and flags, then zeros up to size; at 24 bytes or more, the
// root's user id at byte 20, as revision 3 holds it.
std::string fileCapability(std::uint32_t revisionAndFlags, std::size_t size, std::uint32_t rootID = 0);

}  // namespace nz::test
