/*
 * Assembles ustar archives byte by byte. add fills a zeroed 512-byte header at the fixed field
 * offsets, computes the checksum, and appends the contents padded to a 512-byte boundary.
 */
#include "RawTar.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nz::test {

namespace {

void put(char* header, std::size_t offset, std::size_t width, const std::string& value) {
    // A value that fills its width exactly gets no terminating NUL; a longer value throws.
    if (value.size() > width) throw std::invalid_argument("tar field too long: " + value);
    std::memcpy(header + offset, value.data(), value.size());
}

void putOctal(char* header, std::size_t offset, std::size_t width, unsigned long long value) {
    char text[32];
    // Octal is zero-padded to width minus one digits, leaving the last byte NUL: in the 12-byte
    // size field, 10 bytes become "00000000012".
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
    put(header, offset, width, text);
}

}  // namespace

RawTar& RawTar::add(const Entry& entry) {
    char header[512] = {};
    put(header, 0, 100, entry.name);
    putOctal(header, 100, 8, entry.mode);
    putOctal(header, 108, 8, 0);
    putOctal(header, 116, 8, 0);
    putOctal(header, 124, 12, entry.contents.size());
    putOctal(header, 136, 12, 1700000000);
    header[156] = entry.type;
    put(header, 157, 100, entry.linkName);
    std::memcpy(header + 257,
                "ustar\0"
                "00",
                8);
    // The checksum counts its own field as eight spaces. It is written as six octal digits and a
    // NUL, and the eighth byte stays a space.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (const unsigned char byte : header) sum += byte;
    std::snprintf(header + 148, 8, "%06o", sum);
    archive_.append(header, sizeof header);
    archive_ += entry.contents;
    // Padding example: 700 bytes of contents get 324 zeros to reach 1024; an exact multiple of 512
    // gets none.
    archive_.append((512 - entry.contents.size() % 512) % 512, '\0');
    return *this;
}

RawTar& RawTar::paxHeader(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string body;
    for (const auto& [key, value] : records) body += paxRecord(key, value);
    // The records become the contents of a type 'x' entry, so add supplies its size field and
    // padding.
    return add({"PaxHeader", 'x', 0644, "", body});
}

std::string RawTar::paxRecord(const std::string& key, const std::string& value) {
    const auto rest = " " + key + "=" + value + "\n";
    auto length = rest.size() + 1;
    while (std::to_string(length).size() + rest.size() != length) length = std::to_string(length).size() + rest.size();
    return std::to_string(length) + rest;
}

}  // namespace nz::test
