/*
 * Encodes and decodes the byte value of a POSIX access control list attribute: a four-byte
 * little-endian version header, then eight bytes per entry holding tag, permissions and id.
 */
#include "Runtime/VirtualMachineImage/AccessControlList.hpp"

namespace nz {

namespace {

constexpr std::size_t headerBytes = 4;
constexpr std::size_t entryBytes = 8;

void appendLittleEndian(std::string& bytes, std::uint32_t value, std::size_t width) {
    // Writes the lowest byte first and only width bytes, so bits above width are dropped.
    for (std::size_t index = 0; index < width; ++index) bytes += static_cast<char>((value >> (8 * index)) & 0xff);
}

std::uint32_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    // Walks from the highest byte down, so the bytes 02 00 00 00 read back as 2.
    for (std::size_t index = width; index-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + index]);
    return value;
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

std::optional<std::vector<AccessControlEntry>> accessControlEntries(std::string_view value) {
    // A header alone passes and yields an empty list; a trailing partial entry or another version
    // yields nothing.
    if (value.size() < headerBytes || (value.size() - headerBytes) % entryBytes != 0 ||
        littleEndian(value, 0, 4) != 2) {
        return std::nullopt;
    }
    std::vector<AccessControlEntry> entries;
    for (std::size_t at = headerBytes; at < value.size(); at += entryBytes) {
        entries.push_back({static_cast<std::uint16_t>(littleEndian(value, at, 2)),
                           static_cast<std::uint16_t>(littleEndian(value, at + 2, 2)), littleEndian(value, at + 4, 4)});
    }
    return entries;
}

}  // namespace nz
