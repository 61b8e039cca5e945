/*
 * Builds raw extended-attribute values for tests: an access control list with its version word
 * overwritten, and a file capability of any size with its revision-and-flags word and the root
 * user id.
 */
#include "AttributeValues.hpp"

namespace nz::test {

namespace {

// Writes value as four bytes, least significant first, at positions at to at + 3. These positions
// must already exist in bytes.
void putLittleEndian(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t index = 0; index < 4; ++index)
        bytes[at + index] = static_cast<char>((value >> (8 * index)) & 0xff);
}

}  // namespace

std::string accessControlList(const std::vector<AccessControlEntry>& entries, std::uint32_t version) {
    auto bytes = accessControlListValue(entries);
    // Overwrites the first four bytes of the encoded list, so tests can produce versions that the
    // decoder refuses.
    putLittleEndian(bytes, 0, version);
    return bytes;
}

std::string fileCapability(std::uint32_t revisionAndFlags, std::size_t size, std::uint32_t rootID) {
    std::string bytes(24, '\0');
    putLittleEndian(bytes, 0, revisionAndFlags);
    putLittleEndian(bytes, 20, rootID);
    // Truncates or zero-fills to size. A size below 24 cuts off the root id; for example, size 20
    // keeps only revision and flags plus zeros.
    bytes.resize(size, '\0');
    return bytes;
}

}  // namespace nz::test
