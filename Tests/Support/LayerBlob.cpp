/*
 * Builds a gzip-compressed pax tar with libarchive, one entry per call, and hashes the finished
 * file. Every entry method except sparse goes through header, which uses the Details set by next
 * and then clears them, so those details apply to one entry. Each method writes its header and
 * then that entry's data in full. finish must run before the digest is taken, because the gzip
 * stream is only complete once the archive is closed.
 */
#include "LayerBlob.hpp"

#include <algorithm>
#include <fstream>

#include <archive.h>
#include <archive_entry.h>

#include "Support/SHA256Digest.hpp"

namespace nz::test {

std::string fileDigest(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    SHA256Digest digest;
    std::vector<char> buffer(1 << 16);
    // The loop also runs for the short final read: read reports failure there, but gcount still
    // holds the bytes it got, so the tail is hashed too.
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
        digest.update(buffer.data(), static_cast<std::size_t>(file.gcount()));
    }
    return "sha256:" + digest.finalHex();
}

// The format and filter are set before open, and the archive is opened on path_ here, so the file
// exists from construction on.
LayerBlob::LayerBlob(std::filesystem::path path) : path_(std::move(path)), archive_(archive_write_new()) {
    archive_write_set_format_pax_restricted(archive_);
    archive_write_add_filter_gzip(archive_);
    archive_write_open_filename(archive_, path_.c_str());
}

LayerBlob::~LayerBlob() { archive_write_free(archive_); }

LayerBlob& LayerBlob::next(Details details) {
    next_ = std::move(details);
    return *this;
}

LayerBlob& LayerBlob::directory(const std::string& path) { return add(path, AE_IFDIR, 0755, ""); }

// A whiteout is an empty regular file; the caller supplies the whole name, since nothing here adds
// a prefix.
LayerBlob& LayerBlob::whiteout(const std::string& path) { return add(path, AE_IFREG, 0644, ""); }

LayerBlob& LayerBlob::file(const std::string& path, const std::string& contents) {
    return add(path, AE_IFREG, 0644, contents);
}

LayerBlob& LayerBlob::symbolicLink(const std::string& path, const std::string& target) {
    // Links carry no data, so the size is zero and nothing is written after the header.
    header(path, AE_IFLNK, 0777, 0, {.symbolicLink = target, .hardLink = ""});
    return *this;
}

LayerBlob& LayerBlob::hardLink(const std::string& path, const std::string& target) {
    // A hard link is written as a regular-file header with a link target and size zero.
    header(path, AE_IFREG, 0644, 0, {.symbolicLink = "", .hardLink = target});
    return *this;
}

LayerBlob& LayerBlob::sparse(const std::string& path, std::uint64_t regions, std::uint64_t spacing) {
    // This entry bypasses header, so pending Details from next are neither applied nor cleared
    // here.
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The logical size is regions times spacing: 3 regions at spacing 4096 give a 12288-byte file
    // with data at offsets 0, 4096 and 8192.
    archive_entry_set_size(entry, static_cast<la_int64_t>(regions * spacing));
    for (std::uint64_t i = 0; i < regions; ++i) {
        archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(i * spacing), 1);
    }
    archive_write_header(archive_, entry);
    archive_entry_free(entry);
    // Each stretch is one 'x' followed by spacing minus one zeros, and regions stretches cover the
    // whole declared size; writing stretch[0] needs a spacing of at least 1.
    std::string stretch(spacing, '\0');
    stretch[0] = 'x';
    for (std::uint64_t i = 0; i < regions; ++i) archive_write_data(archive_, stretch.data(), stretch.size());
    return *this;
}

LayerBlob& LayerBlob::zeros(const std::string& path, std::uint64_t size) {
    header(path, AE_IFREG, 0644, size);
    // One 1 MiB block of zeros is reused: a size of 5 MiB plus 1 byte gives five full writes and a
    // final one-byte write.
    const std::string block(1 << 20, '\0');
    for (std::uint64_t left = size; left > 0;) {
        const auto count = std::min<std::uint64_t>(left, block.size());
        archive_write_data(archive_, block.data(), count);
        left -= count;
    }
    return *this;
}

std::string LayerBlob::finish() {
    archive_write_close(archive_);
    return fileDigest(path_);
}

LayerBlob& LayerBlob::add(const std::string& path, unsigned type, unsigned mode, const std::string& contents) {
    header(path, type, mode, contents.size());
    // Empty contents write no data, which matches the zero size in the header.
    if (!contents.empty()) archive_write_data(archive_, contents.data(), contents.size());
    return *this;
}

void LayerBlob::header(const std::string& path, unsigned type, unsigned mode, std::uint64_t size, const Links& links) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, type);
    // A mode of 0 in Details means no override, so the entry's default mode is used.
    archive_entry_set_perm(entry, next_.mode != 0 ? next_.mode : mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_uid(entry, next_.userID);
    archive_entry_set_mtime(entry, next_.seconds, next_.nanoseconds);
    for (const auto& [name, value] : next_.attributes) {
        archive_entry_xattr_add_entry(entry, name.c_str(), value.data(), value.size());
    }
    // Details are reset before the links are set and the header is written, so they never carry
    // over to the next entry.
    next_ = {};
    if (!links.symbolicLink.empty()) archive_entry_set_symlink(entry, links.symbolicLink.c_str());
    if (!links.hardLink.empty()) archive_entry_set_hardlink(entry, links.hardLink.c_str());
    archive_write_header(archive_, entry);
    archive_entry_free(entry);
}

}  // namespace nz::test
