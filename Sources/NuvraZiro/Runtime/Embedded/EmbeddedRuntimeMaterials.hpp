#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "Support/FileDescriptor.hpp"
#include "Support/URL.hpp"

namespace nz {

// The prepared files of the embedded runtime: the manifest's image reference and the pinned
// SHA-256 digests of the image archive, the kernel and the compressed initial file system.
struct EmbeddedRuntimeMaterials {
    static constexpr std::string_view manifestFileName = "manifest.txt";
    static constexpr std::array<std::string_view, 3> artifactNames{"image.tar", "kernel.bin", "initfs.ext4.gz"};
    // Artifacts are hashed in pieces of this size, so memory stays bounded whatever their size.
    static constexpr std::size_t verificationChunkBytes = 4 * 1024 * 1024;
    // A manifest is a handful of short lines; a larger file is refused unread.
    static constexpr std::size_t maximumManifestBytes = 64 * 1024;

    URL directory;
    std::string imageReference;
    std::map<std::string, std::string> digests;  // artifact name -> 64 lower-case hex digits

    // Reads and checks the manifest only; the artifacts need not exist. Only a regular file is
    // read. Throws EmbeddedRuntimeError::materialsUnreadable with the first fault found.
    static EmbeddedRuntimeMaterials load(const URL& directory);
    // The grammar of load, on the manifest's bytes.
    static EmbeddedRuntimeMaterials parseManifest(const URL& directory, std::string_view text);

    // SHA-256 over the sorted "name:digest" lines: the key of an expansion. The image reference
    // does not enter it.
    std::string identity() const;

    // Opens every artifact (regular files only, never following a link or waiting on a FIFO),
    // streams it through SHA-256 and compares with its digest. Answers the files as opened, by
    // name, so that what gets used is the file that was verified. Throws EmbeddedRuntimeError
    // (materialsUnreadable "<name> is missing" or "<name> is not a regular file",
    // materialsTampered <name>) or PlatformFileError for a read error.
    std::map<std::string, FileDescriptor> verifyArtifacts() const;

    bool operator==(const EmbeddedRuntimeMaterials&) const = default;
};

}  // namespace nz
