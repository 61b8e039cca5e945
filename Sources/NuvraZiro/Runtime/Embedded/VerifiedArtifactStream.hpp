#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Support/SHA256Digest.hpp"

namespace nz {

// One artifact's bytes as verified: read again from the file that verification opened, every
// byte hashed on the way, so that what is used is exactly what matched the digest. Neither a
// file renamed over the artifact nor one changed in place since then gets used unnoticed.
class VerifiedArtifactStream {
public:
    // file stays owned by the caller and must outlive the stream.
    VerifiedArtifactStream(std::string name, int file, std::string expectedDigest);

    const std::string& name() const { return name_; }
    // The file's size when the stream was made.
    std::uint64_t size() const { return size_; }

    // Up to capacity bytes; 0 at the end. Throws PlatformFileError for a read error.
    std::size_t read(char* buffer, std::size_t capacity);
    // Reads what is left and compares the digest. Throws EmbeddedRuntimeError::materialsTampered.
    void finish();

private:
    std::string name_;
    int file_;
    std::string expectedDigest_;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
    SHA256Digest digest_;
};

// What the expansion makes of the artifacts. Each throws EmbeddedRuntimeError::expansionFailed
// (or the stream's errors) and writes nothing outside its destination.

// Copies the artifact to destination.
void copyArtifact(VerifiedArtifactStream& source, const std::filesystem::path& destination);

// Decompresses a gzip artifact into destination, which may grow to at most limitBytes.
void gunzipArtifact(VerifiedArtifactStream& source, const std::filesystem::path& destination, std::uint64_t limitBytes);

// Unpacks an uncompressed tar artifact below directory: its directories and regular files only
// (links, devices and the like are left out), each with plain permissions, and at most as many
// bytes of file contents as the archive itself holds, so a sparse or otherwise inflated entry
// cannot fill the disk.
void untarArtifact(VerifiedArtifactStream& source, const std::filesystem::path& directory);

}  // namespace nz
