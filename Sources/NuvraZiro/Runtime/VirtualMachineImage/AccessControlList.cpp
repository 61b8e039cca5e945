#include "Runtime/VirtualMachineImage/AccessControlList.hpp"

namespace nz {

namespace {

void appendLittleEndian(std::string& bytes, std::uint32_t value, std::size_t width) {
    for (std::size_t index = 0; index < width; ++index) bytes += static_cast<char>((value >> (8 * index)) & 0xff);
}

}  // namespace

std::string accessControlListValue(const std::vector<AccessControlEntry>& entries) {
    std::string bytes;
    appendLittleEndian(bytes, 2, 4);
    for (const auto& entry : entries) {
        appendLittleEndian(bytes, entry.tag, 2);
        appendLittleEndian(bytes, entry.permissions, 2);
        appendLittleEndian(bytes, entry.id, 4);
    }
    return bytes;
}

}  // namespace nz
