/*
 * Reads the runtime's manifest through a bounded read that does not follow links, parses it into
 * an image reference and one digest for each known artifact, and later hashes each artifact
 * against its digest. identity keys an expansion by the digests alone. verifyArtifacts keeps each
 * verified file open, so callers read exactly the bytes that were hashed. Every refusal throws,
 * with a short English reason or the artifact's name.
 */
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
#include "Support/SecureFile.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

// Exact match against the three artifact names; no case folding or path handling.
bool isArtifactName(std::string_view name) {
    const auto& names = EmbeddedRuntimeMaterials::artifactNames;
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Marked noreturn, so the switch cases in load can end with a call to it and no break.
[[noreturn]] void unreadable(const char* reason) { throw EmbeddedRuntimeError::materialsUnreadable(reason); }

}  // namespace

EmbeddedRuntimeMaterials EmbeddedRuntimeMaterials::load(const URL& directory) {
    const auto read = readFileNoFollow(directory.appendingPathComponent(manifestFileName).path(), maximumManifestBytes);
    // Any status other than ok throws: a symbolic link is reported like any non-regular file, and
    // a failed read is reported like a missing file.
    switch (read.status) {
    case SecureFileRead::Status::ok: break;
    case SecureFileRead::Status::symbolicLink:
    case SecureFileRead::Status::notRegularFile: unreadable("manifest.txt is not a regular file");
    case SecureFileRead::Status::tooLarge: unreadable("manifest.txt is too large");
    case SecureFileRead::Status::missing:
    case SecureFileRead::Status::failed: unreadable("manifest.txt is missing");
    }
    return parseManifest(directory, read.contents);
}

EmbeddedRuntimeMaterials EmbeddedRuntimeMaterials::parseManifest(const URL& directory, std::string_view text) {
    // Bytes that are not UTF-8 are refused with the same reason as a missing manifest.
    if (!isValidUTF8(text)) unreadable("manifest.txt is missing");

    std::string imageReference;
    std::map<std::string, std::string> digests;
    for (const auto& line : splitLines(text)) {
        if (line.empty()) continue;
        // Only U+0020 separates; the value runs from just after the first separator to the end.
        const auto keywordStart = line.find_first_not_of(' ');
        // A line made only of spaces has no keyword and is refused.
        if (keywordStart == std::string::npos) unreadable("manifest line is malformed");
        const auto separator = line.find(' ', keywordStart);
        // A keyword needs one space and a non-empty value: "image" and "image " are refused, while
        // "  image a b" gives keyword "image" and value "a b".
        if (separator == std::string::npos || separator + 1 == line.size()) unreadable("manifest line is malformed");
        const std::string keyword = line.substr(keywordStart, separator - keywordStart);
        std::string value = line.substr(separator + 1);

        // schemaVersion is optional, but when present it must be exactly "1".
        if (keyword == "schemaVersion") {
            if (value != "1") unreadable("unsupported manifest schema");
        } else if (keyword == "image") {
            // A later image line replaces an earlier one.
            imageReference = std::move(value);
        } else {
            // Any other line must read "<64 lower-case hex digits> <artifact name>", digest first.
            if (!isLowercaseHexSHA256(keyword) || !isArtifactName(value)) {
                unreadable("manifest names an unexpected artifact");
            }
            // A repeated name keeps its last digest and leaves the map short, so the count check
            // below refuses the manifest.
            digests[value] = keyword;
        }
    }
    if (imageReference.empty()) unreadable("manifest names no image");
    // Together with the name check, the count proves that each of the three artifacts has exactly
    // one digest.
    if (digests.size() != artifactNames.size()) unreadable("manifest is missing an artifact digest");
    return EmbeddedRuntimeMaterials{directory, std::move(imageReference), std::move(digests)};
}

std::string EmbeddedRuntimeMaterials::identity() const {
    // The map iterates in ascending byte order of the names.
    std::string text;
    // Produces lines such as "image.tar:<digest>" in name order, joined by newlines and hashed, so
    // a change to the image reference alone leaves the identity unchanged.
    for (const auto& [name, digest] : digests) {
        if (!text.empty()) text += '\n';
        text += name + ":" + digest;
    }
    return SHA256Digest::hex(text);
}

std::map<std::string, FileDescriptor> EmbeddedRuntimeMaterials::verifyArtifacts() const {
    std::map<std::string, FileDescriptor> files;
    // One 4 MiB buffer is reused for every artifact.
    std::vector<char> chunk(verificationChunkBytes);
    for (const auto& [name, expected] : digests) {
        const std::string path = directory.appendingPathComponent(name).path();
        FileDescriptor file;
        try {
            file = openRegularFileForReading(path);
        } catch (const PlatformFileError& error) {
            // These errno values are taken to mean that something stands at the path but is not a
            // regular file; any other open error is reported as missing.
            const bool present =
                error.errorNumber() == ELOOP || error.errorNumber() == EINVAL || error.errorNumber() == ENXIO;
            throw EmbeddedRuntimeError::materialsUnreadable(name +
                                                            (present ? " is not a regular file" : " is missing"));
        }
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        SHA256Digest digest;
        while (true) {
            // An interrupted read is retried; any other read error throws; 0 means end of file.
            const auto count = ::read(file.get(), chunk.data(), chunk.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                throw PlatformFileError("read", path, errno);
            }
            if (count == 0) break;
            digest.update(chunk.data(), static_cast<std::size_t>(count));
        }
        // The first mismatch, in name order, throws, and no file map is returned.
        if (digest.finalHex() != expected) throw EmbeddedRuntimeError::materialsTampered(name);
        // The descriptor is moved into the result and stays open for the caller, who then reads
        // the verified file rather than reopening the path.
        files.emplace(name, std::move(file));
    }
    return files;
}

}  // namespace nz
