#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

struct archive;
struct archive_entry;

namespace nz {

// One layer blob read as the tar archive its media type names, uncompressed or compressed with
// gzip or zstd, decompressed in this process: no other compression or archive format is read,
// so no outside program ever runs for a layer. The blob's bytes are checked against its digest
// as they are read, in each reading: a reader that reads a layer again (the applier reads it
// twice, its whiteouts first) checks it again.
class OCILayerArchive {
public:
    // Told of the bytes a reading decompresses, headers, padding and skipped data alike, as it
    // goes: what it throws ends the reading and is thrown from the call that was reading.
    using Counter = std::function<void(std::uint64_t bytes)>;

    // blob must be a regular file (a link, FIFO or device is refused without blocking), and its
    // compression the one mediaType names, as its first bytes show: that decompressor alone reads
    // it, so that nothing reads the decompressed stream ahead to guess at another, and none holds
    // more than 1 MiB of the blob ahead (a gzip member's header). count, when given, hears of
    // every byte read, also within libarchive's reading of one header (it reads up to 32 special
    // headers before an entry, and skips what the caller leaves unread), so that what it bounds
    // stops the work within a few megabytes of decompressing. Throws VirtualMachineImageError.
    OCILayerArchive(const std::filesystem::path& blob, std::string digest, const std::string& mediaType,
                    Counter count = {});
    ~OCILayerArchive();

    // The next entry, nothing at the end of the archive. A damaged header, or one read only in
    // part, fails the layer; a name the locale's character set cannot hold is kept as its bytes.
    struct archive_entry* nextEntry();
    // The current entry's next data region; false after its last.
    bool nextData(const void*& block, std::size_t& size, std::int64_t& offset);
    // Hashes what the archive left unread (padding, compression trailer) and checks the digest.
    void finish();

    const std::string& digest() const { return digest_; }

    struct Source;

private:
    [[noreturn]] void failCompression(int found, const std::string& again) const;
    [[noreturn]] void failFormat(const std::string& why) const;
    [[noreturn]] void failNotTar();
    [[noreturn]] void failReading() const;
    void countRead();

    struct ArchiveFree {
        void operator()(struct archive* archive) const;
    };

    std::string digest_;
    std::string mediaType_;
    std::unique_ptr<Source> source_;
    std::unique_ptr<struct archive, ArchiveFree> archive_;
};

}  // namespace nz
