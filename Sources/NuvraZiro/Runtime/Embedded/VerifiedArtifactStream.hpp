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

// What unpacking an archive may cost on the host. Every directory made (those a deeper entry
// implies too) is charged a block, every file its contents in whole blocks, and every directory
// and file counts as an entry; the first entry beyond either bound stops the unpack.
struct UntarBudget {
    static constexpr std::uint64_t blockBytes = 4096;
    // A small layout needs more than its archive holds: a few directories and small files take
    // a block each on the host where the archive holds them in 512 bytes to a few KiB.
    static constexpr std::uint64_t allowanceBytes = 64 * blockBytes;
    // An OCI layout is three levels deep (blobs/<algorithm>/<digest>). This leaves room for
    // whatever else a layout tool adds while keeping what one entry's path can imply small.
    static constexpr std::size_t depthLimit = 32;

    std::uint64_t bytes = 0;
    // As many entries as the bytes have blocks: a directory or a file with contents pays a block
    // anyway, so this bound binds only empty files, which take an inode each all the same.
    std::uint64_t entries = 0;

    static UntarBudget forArchive(std::uint64_t archiveBytes);
};

// Unpacks an uncompressed tar artifact below directory: its directories and regular files only
// (links, devices and the like are left out), each with plain permissions, within the budget for
// the archive's size, so neither a sparse or otherwise inflated entry nor masses of directories or
// empty files can fill the disk. Every name is resolved one component at a time beneath directory,
// never following a link.
void untarArtifact(VerifiedArtifactStream& source, const std::filesystem::path& directory);

}  // namespace nz
