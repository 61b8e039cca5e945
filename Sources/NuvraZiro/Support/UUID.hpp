#pragma once

#include <string>

namespace nz {

// A random (version 4, RFC 4122 variant) UUID in Foundation's upper-case text form,
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Throws SecureRandomUnavailable when the system
// generator fails.
std::string makeUUIDString();

}  // namespace nz
