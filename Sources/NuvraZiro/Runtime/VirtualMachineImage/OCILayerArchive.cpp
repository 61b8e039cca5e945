#include "Runtime/VirtualMachineImage/OCILayerArchive.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <unistd.h>

#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/SHA256Digest.hpp"

namespace nz {

struct OCILayerArchive::Source {
    FileDescriptor blob;
    SHA256Digest hash;
    std::vector<char> buffer = std::vector<char>(1 << 20);
    // What of the buffer libarchive has yet to be given, and how much of it at a time.
    const char* next = nullptr;
    std::size_t left = 0;
    std::size_t slice = 0;
    // What libarchive has been given of the blob, and the words that refuse a gzip blob of which it
    // holds more than gzipHeaderBound unused (none for other blobs: they are not bounded so).
    std::uint64_t served = 0;
    std::string aheadRefusal;
    Counter count;
    bool counting = false;
    std::uint64_t counted = 0;
    std::exception_ptr stopped;
};

namespace {

// A compressed block can expand some 32,000-fold (a zstd block of one repeated byte), and a
// gzip block 1,032-fold: compressed input is handed over in slices that bound the work between
// two counts to about 128 MB.
constexpr std::size_t compressedSlice = 4096;
// libarchive reads a gzip member's header ahead whole, to the end of its file name and comment,
// whatever the blob holds after it; a real header is a few bytes and at most 64 KiB of extra field.
constexpr std::uint64_t gzipHeaderBound = 1 << 20;

[[noreturn]] void fail(const std::string& message) { throw VirtualMachineImageError(message); }

// The tar reader converts pax names from UTF-8 to the thread's character set and warns of any it
// cannot convert, and its warning overwrites one it raised before for the same header. Under
// UTF-8 a name that is UTF-8 never warns, whatever the process's locale, so that a warning can
// hide something only behind a name in other bytes; the names' bytes are kept either way.
class UTF8Characters {
public:
    UTF8Characters() : previous_(locale() ? ::uselocale(locale()) : static_cast<locale_t>(0)) {}
    ~UTF8Characters() {
        if (previous_) ::uselocale(previous_);
    }
    UTF8Characters(const UTF8Characters&) = delete;
    UTF8Characters& operator=(const UTF8Characters&) = delete;

private:
    static locale_t locale() {
        static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return utf8;
    }

    locale_t previous_;
};

struct LayerMediaType {
    std::string_view name;
    int filter;
};

constexpr LayerMediaType layerMediaTypes[] = {
    {"application/vnd.oci.image.layer.v1.tar", ARCHIVE_FILTER_NONE},
    {"application/vnd.oci.image.layer.v1.tar+gzip", ARCHIVE_FILTER_GZIP},
    {"application/vnd.oci.image.layer.v1.tar+zstd", ARCHIVE_FILTER_ZSTD},
    {"application/vnd.oci.image.layer.nondistributable.v1.tar", ARCHIVE_FILTER_NONE},
    {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", ARCHIVE_FILTER_GZIP},
    {"application/vnd.oci.image.layer.nondistributable.v1.tar+zstd", ARCHIVE_FILTER_ZSTD},
    {"application/vnd.docker.image.rootfs.diff.tar.gzip", ARCHIVE_FILTER_GZIP},
};

// libarchive answers ARCHIVE_WARN when it would decompress through an outside program; such a
// filter is never enabled.
bool decompressesItself(int (*enable)(struct archive*)) {
    struct archive* probe = archive_read_new();
    const bool builtIn = enable(probe) == ARCHIVE_OK;
    archive_read_free(probe);
    return builtIn;
}

bool gzipBuiltIn() {
    static const bool builtIn = decompressesItself(archive_read_support_filter_gzip);
    return builtIn;
}

bool zstdBuiltIn() {
    static const bool builtIn = decompressesItself(archive_read_support_filter_zstd);
    return builtIn;
}

// The compression libarchive's own bidders would find at the start of a stream, from its magic
// number alone: what its media type declares is checked on it, and nothing else bids.
int compressionOf(std::string_view start) {
    if (start.size() < 4) return ARCHIVE_FILTER_NONE;
    const auto byte = [&](std::size_t index) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(start[index]));
    };
    if (byte(0) == 0x1f && byte(1) == 0x8b && byte(2) == 0x08 && (byte(3) & 0xe0) == 0) return ARCHIVE_FILTER_GZIP;
    const auto magic = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    // A frame, or a skippable frame, which may come first.
    if (magic == 0xfd2fb528u || (magic & 0xfffffff0u) == 0x184d2a50u) return ARCHIVE_FILTER_ZSTD;
    return ARCHIVE_FILTER_NONE;
}

std::string compressionName(int filter) { return filter == ARCHIVE_FILTER_GZIP ? "gzip" : "zstd"; }

std::string errorText(struct archive* archive) {
    const char* text = archive_error_string(archive);
    return text ? text : "unknown error";
}

// libarchive's tar reader fails an entry without a word only where a GNU sparse map (formats 0.1
// and 1.0) holds a number it cannot read.
std::string entryErrorText(struct archive* archive) {
    return archive_error_string(archive)
               ? errorText(archive)
               : "its sparse map holds an offset, size or count that is negative or not a decimal number";
}

// libarchive's count of the bytes its reader took from the top filter, the decompressed stream.
void countDecompressed(struct archive* archive, OCILayerArchive::Source& source) {
    if (!source.count) return;
    const auto read = archive_filter_bytes(archive, 0);
    if (read <= 0 || static_cast<std::uint64_t>(read) <= source.counted) return;
    const auto more = static_cast<std::uint64_t>(read) - source.counted;
    source.counted = static_cast<std::uint64_t>(read);
    source.count(more);
}

// What libarchive holds of the blob beyond what its filters and reader took from it.
void boundHeldAhead(struct archive* archive, const OCILayerArchive::Source& source) {
    if (source.aheadRefusal.empty()) return;
    const auto taken = archive_filter_bytes(archive, -1);
    if (taken >= 0 && source.served - static_cast<std::uint64_t>(taken) > gzipHeaderBound) fail(source.aheadRefusal);
}

la_ssize_t readLayer(struct archive* archive, void* context, const void** block) {
    auto* source = static_cast<OCILayerArchive::Source*>(context);
    // Within one call of libarchive's, the only place the count and the bound can stop its work.
    try {
        if (source->counting) countDecompressed(archive, *source);
        boundHeldAhead(archive, *source);
    } catch (...) {
        source->stopped = std::current_exception();
        archive_set_error(archive, ECANCELED, "the reading was stopped");
        return -1;
    }
    while (source->left == 0) {
        const auto count = ::read(source->blob.get(), source->buffer.data(), source->buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            archive_set_error(archive, errno, "cannot read the layer");
            return -1;
        }
        if (count == 0) return 0;
        source->hash.update(source->buffer.data(), static_cast<std::size_t>(count));
        source->next = source->buffer.data();
        source->left = static_cast<std::size_t>(count);
    }
    const auto served = std::min(source->left, source->slice);
    *block = source->next;
    source->next += served;
    source->left -= served;
    source->served += served;
    return static_cast<la_ssize_t>(served);
}

// The blob's first bytes (fewer in a shorter blob), read and hashed ahead of libarchive, which is
// given them first.
std::string_view firstBytes(OCILayerArchive::Source& source, std::size_t count, const std::string& digest) {
    source.next = source.buffer.data();
    while (source.left < count) {
        const auto read =
            ::read(source.blob.get(), source.buffer.data() + source.left, source.buffer.size() - source.left);
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) fail("layer " + digest + " cannot be read");
        if (read == 0) break;
        source.hash.update(source.buffer.data() + source.left, static_cast<std::size_t>(read));
        source.left += static_cast<std::size_t>(read);
    }
    return {source.next, std::min(source.left, count)};
}

// The tar reader warns of a pax name that is not UTF-8 and keeps its bytes; it keeps only its
// last error, and converts the names after the other pax records. So its warning is taken as a
// name's only when a name of the entry indeed does not convert (it has no wide form), and the
// header holds nothing the reader parses before the names and may have read in part behind that
// warning: a sparse map, an access control list. (An access control list it could parse nothing
// of leaves no trace there: behind such a name alone it goes unseen.)
bool onlyANameWarned(struct archive* archive, struct archive_entry* entry) {
    if (archive_errno(archive) != EILSEQ) return false;
    const auto unconverted = [](const char* name, const wchar_t* wide) { return name && !wide; };
    const bool nameUnconverted = unconverted(archive_entry_pathname(entry), archive_entry_pathname_w(entry)) ||
                                 unconverted(archive_entry_symlink(entry), archive_entry_symlink_w(entry)) ||
                                 unconverted(archive_entry_hardlink(entry), archive_entry_hardlink_w(entry)) ||
                                 unconverted(archive_entry_uname(entry), archive_entry_uname_w(entry)) ||
                                 unconverted(archive_entry_gname(entry), archive_entry_gname_w(entry));
    return nameUnconverted && archive_entry_sparse_count(entry) == 0 && archive_entry_acl_types(entry) == 0;
}

}  // namespace

OCILayerArchive::OCILayerArchive(const std::filesystem::path& blob, std::string digest, const std::string& mediaType,
                                 Counter count)
    : digest_(std::move(digest)),
      mediaType_(mediaType.substr(0, 200)),
      source_(std::make_unique<Source>()),
      archive_(archive_read_new()) {
    if (!archive_.get()) throw std::bad_alloc();
    const LayerMediaType* declared = nullptr;
    for (const auto& known : layerMediaTypes) {
        if (known.name == mediaType) declared = &known;
    }
    if (!declared) fail("layer " + digest_ + " has the unsupported media type " + mediaType_);
    if ((declared->filter == ARCHIVE_FILTER_GZIP && !gzipBuiltIn()) ||
        (declared->filter == ARCHIVE_FILTER_ZSTD && !zstdBuiltIn())) {
        fail("layer " + digest_ + " is of media type " + mediaType_ +
             ", which this system's libarchive decompresses only through an outside program");
    }
    try {
        source_->blob = openRegularFileForReading(blob);
    } catch (const PlatformFileError& error) {
        if (error.errorNumber() == ENOENT) fail("layer " + digest_ + " is missing from the image store");
        fail("layer " + digest_ + " is not a regular file in the image store");
    }

    source_->count = std::move(count);
    source_->slice = declared->filter == ARCHIVE_FILTER_NONE ? source_->buffer.size() : compressedSlice;

    // libarchive is given the declared filter alone: its bidders, guessing at a compression, would
    // read the decompressed stream ahead, before anything counts it, as far as a gzip header in it
    // seems to go.
    if (const auto found = compressionOf(firstBytes(*source_, 4, digest_)); found != declared->filter) {
        failCompression(found, "");
    }
    if (declared->filter == ARCHIVE_FILTER_GZIP) {
        source_->aheadRefusal = "layer " + digest_ + " has a gzip header of more than " +
                                std::to_string(gzipHeaderBound) + " bytes, a file name or comment without its end";
    }
    const UTF8Characters characters;
    const auto openFailed = [&] {
        if (source_->stopped) std::rethrow_exception(source_->stopped);
        failFormat(errorText(archive_.get()));
    };
    if (declared->filter != ARCHIVE_FILTER_NONE &&
        archive_read_append_filter(archive_.get(), declared->filter) != ARCHIVE_OK) {
        openFailed();
    }
    archive_read_support_format_tar(archive_.get());
    // Takes what tar does not, so that a second compression inside can be named.
    archive_read_support_format_raw(archive_.get());
    if (archive_read_open(archive_.get(), source_.get(), nullptr, readLayer, nullptr) != ARCHIVE_OK) openFailed();
    source_->counting = true;
}

OCILayerArchive::~OCILayerArchive() = default;

void OCILayerArchive::ArchiveFree::operator()(struct archive* archive) const { archive_read_free(archive); }

void OCILayerArchive::countRead() {
    if (source_->stopped) std::rethrow_exception(source_->stopped);
    countDecompressed(archive_.get(), *source_);
}

void OCILayerArchive::failCompression(int found, const std::string& again) const {
    fail("layer " + digest_ + " is " +
         (found == ARCHIVE_FILTER_NONE ? std::string("uncompressed") : "compressed with " + compressionName(found)) +
         again + ", not as its media type " + mediaType_ + " says");
}

void OCILayerArchive::failFormat(const std::string& why) const {
    fail("layer " + digest_ + " is not a tar archive of its media type " + mediaType_ + ": " + why);
}

// The raw format took the stream: its start tells a second compression from other bytes.
void OCILayerArchive::failNotTar() {
    char start[4];
    const auto read = archive_read_data(archive_.get(), start, sizeof start);
    countRead();
    const auto inner = compressionOf(std::string_view(start, read > 0 ? static_cast<std::size_t>(read) : 0));
    if (inner != ARCHIVE_FILTER_NONE) failCompression(inner, " more than once");
    failFormat(read < 0 ? errorText(archive_.get()) : "Unrecognized archive format");
}

void OCILayerArchive::failReading() const {
    fail("layer " + digest_ + " cannot be read: " + entryErrorText(archive_.get()));
}

struct archive_entry* OCILayerArchive::nextEntry() {
    const UTF8Characters characters;
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(archive_.get(), &entry);
    countRead();
    if (archive_format(archive_.get()) == ARCHIVE_FORMAT_RAW) failNotTar();
    if (status == ARCHIVE_EOF) return nullptr;
    // ARCHIVE_RETRY is a damaged header: reading on would take what follows it as entries.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) failReading();
    // A warning other than a name's, or an error noted without a warning (an access control list
    // it could not parse), means the tar reader dropped part of the header.
    if ((status == ARCHIVE_WARN || archive_errno(archive_.get()) != 0) &&
        !(status == ARCHIVE_WARN && onlyANameWarned(archive_.get(), entry))) {
        fail("layer " + digest_ + " has an entry header that cannot be read whole: " + entryErrorText(archive_.get()));
    }
    return entry;
}

bool OCILayerArchive::nextData(const void*& block, std::size_t& size, std::int64_t& offset) {
    la_int64_t at = 0;
    const int status = archive_read_data_block(archive_.get(), &block, &size, &at);
    countRead();
    if (status == ARCHIVE_EOF) return false;
    if (status < ARCHIVE_WARN) failReading();
    offset = at;
    return true;
}

void OCILayerArchive::finish() {
    while (true) {
        const auto count = ::read(source_->blob.get(), source_->buffer.data(), source_->buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail("layer " + digest_ + " cannot be read");
        if (count == 0) break;
        source_->hash.update(source_->buffer.data(), static_cast<std::size_t>(count));
    }
    if ("sha256:" + source_->hash.finalHex() != digest_) fail("layer " + digest_ + " does not match its digest");
}

}  // namespace nz
