#include "Runtime/Embedded/EmbeddedRuntimeMaterials.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/SHA256Digest.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

std::optional<std::string> readWholeFile(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string contents;
    char buffer[65536];
    while (true) {
        const auto count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) return contents;
        contents.append(buffer, static_cast<std::size_t>(count));
    }
}

bool isArtifactName(std::string_view name) {
    const auto& names = EmbeddedRuntimeMaterials::artifactNames;
    return std::find(names.begin(), names.end(), name) != names.end();
}

[[noreturn]] void unreadable(const char* reason) { throw EmbeddedRuntimeError::materialsUnreadable(reason); }

}  // namespace

EmbeddedRuntimeMaterials EmbeddedRuntimeMaterials::load(const URL& directory) {
    const auto text = readWholeFile(directory.appendingPathComponent(manifestFileName).path());
    if (!text || !isValidUTF8(*text)) unreadable("manifest.txt is missing");

    std::string imageReference;
    std::map<std::string, std::string> digests;
    for (const auto& line : splitLines(*text)) {
        if (line.empty()) continue;
        // Only U+0020 separates; the value runs from just after the first separator to the end.
        const auto keywordStart = line.find_first_not_of(' ');
        if (keywordStart == std::string::npos) unreadable("manifest line is malformed");
        const auto separator = line.find(' ', keywordStart);
        if (separator == std::string::npos || separator + 1 == line.size()) unreadable("manifest line is malformed");
        const std::string keyword = line.substr(keywordStart, separator - keywordStart);
        std::string value = line.substr(separator + 1);

        if (keyword == "schemaVersion") {
            if (value != "1") unreadable("unsupported manifest schema");
        } else if (keyword == "image") {
            imageReference = std::move(value);
        } else {
            if (!isLowercaseHexSHA256(keyword) || !isArtifactName(value)) {
                unreadable("manifest names an unexpected artifact");
            }
            digests[value] = keyword;
        }
    }
    if (imageReference.empty()) unreadable("manifest names no image");
    if (digests.size() != artifactNames.size()) unreadable("manifest is missing an artifact digest");
    return EmbeddedRuntimeMaterials{directory, std::move(imageReference), std::move(digests)};
}

std::string EmbeddedRuntimeMaterials::identity() const {
    // The map iterates in ascending byte order of the names.
    std::string text;
    for (const auto& [name, digest] : digests) {
        if (!text.empty()) text += '\n';
        text += name + ":" + digest;
    }
    return SHA256Digest::hex(text);
}

void EmbeddedRuntimeMaterials::verifyArtifacts() const {
    std::vector<char> chunk(verificationChunkBytes);
    for (const auto& [name, expected] : digests) {
        const std::string path = directory.appendingPathComponent(name).path();
        const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) throw EmbeddedRuntimeError::materialsUnreadable(name + " is missing");
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        SHA256Digest digest;
        while (true) {
            const auto count = ::read(file.get(), chunk.data(), chunk.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                throw PlatformFileError("read", path, errno);
            }
            if (count == 0) break;
            digest.update(chunk.data(), static_cast<std::size_t>(count));
        }
        if (digest.finalHex() != expected) throw EmbeddedRuntimeError::materialsTampered(name);
    }
}

}  // namespace nz
