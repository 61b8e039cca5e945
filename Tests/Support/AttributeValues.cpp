#include "AttributeValues.hpp"

namespace nz::test {

namespace {

void appendLittleEndian(std::string& bytes, std::uint32_t value, std::size_t width) {
    for (std::size_t index = 0; index < width; ++index) bytes += static_cast<char>((value >> (8 * index)) & 0xff);
}

}  // namespace

std::string accessControlList(const std::vector<AccessControlEntry>& entries, std::uint32_t version) {
    std::string bytes;
    appendLittleEndian(bytes, version, 4);
    for (const auto& entry : entries) {
        appendLittleEndian(bytes, entry.tag, 2);
        appendLittleEndian(bytes, entry.permissions, 2);
        appendLittleEndian(bytes, entry.id, 4);
    }
    return bytes;
}

std::string fileCapability(std::uint32_t revisionAndFlags, std::size_t size) {
    std::string bytes;
    appendLittleEndian(bytes, revisionAndFlags, 4);
    bytes.resize(size, '\0');
    return bytes;
}

}  // namespace nz::test
