#include "Runtime/Embedded/VerifiedArtifactStream.hpp"

#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"

namespace nz {

namespace {

constexpr std::size_t chunkBytes = 1 << 20;

[[noreturn]] void fail(const std::string& reason) { throw EmbeddedRuntimeError::expansionFailed(reason); }

struct ArchiveDeleter {
    void operator()(struct archive* archive) const { archive_read_free(archive); }
};

// Feeds libarchive from the stream. An error of the stream is kept and raised once libarchive
// has returned, never thrown through its C frames.
struct ArchiveSource {
    explicit ArchiveSource(VerifiedArtifactStream& source) : stream(source) {}
    VerifiedArtifactStream& stream;
    std::vector<char> buffer = std::vector<char>(chunkBytes);
    std::vector<char> output = std::vector<char>(chunkBytes);  // for the unpacked data
    std::exception_ptr error;
};

la_ssize_t readSource(struct archive* archive, void* context, const void** block) {
    auto* source = static_cast<ArchiveSource*>(context);
    try {
        *block = source->buffer.data();
        return static_cast<la_ssize_t>(source->stream.read(source->buffer.data(), source->buffer.size()));
    } catch (...) {
        source->error = std::current_exception();
        archive_set_error(archive, EIO, "cannot read the artifact");
        return -1;
    }
}

// Reports a failed read: as tampering when the artifact no longer matches its digest, else with
// libarchive's reason.
[[noreturn]] void archiveFailed(struct archive* archive, ArchiveSource& source, const std::string& what) {
    if (source.error) std::rethrow_exception(source.error);
    const char* reason = archive_error_string(archive);
    const std::string message = what + (reason ? std::string(": ") + reason : std::string());
    source.stream.finish();
    fail(message);
}

std::unique_ptr<struct archive, ArchiveDeleter> openArchive(ArchiveSource& source, bool gzipData,
                                                            const std::string& unreadable) {
    std::unique_ptr<struct archive, ArchiveDeleter> archive(archive_read_new());
    if (gzipData) {
        archive_read_support_filter_gzip(archive.get());
        archive_read_support_format_raw(archive.get());
    } else {
        // No decompression: the archive is taken as it is, so its size bounds its contents.
        archive_read_support_format_tar(archive.get());
    }
    if (archive_read_open(archive.get(), &source, nullptr, readSource, nullptr) != ARCHIVE_OK) {
        archiveFailed(archive.get(), source, unreadable);
    }
    return archive;
}

FileDescriptor createOutput(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) fail("cannot open " + path.filename().string());
    return file;
}

// Copies an entry's (or the raw stream's) data into file, counting against the budget that all
// outputs of one artifact share.
void writeData(struct archive* archive, ArchiveSource& source, int file, const std::string& name, std::uint64_t& budget,
               const std::string& unreadable, const std::string& overBudget) {
    auto& buffer = source.output;
    while (true) {
        const auto count = archive_read_data(archive, buffer.data(), buffer.size());
        if (count == 0) return;
        if (count < 0) archiveFailed(archive, source, unreadable);
        const auto size = static_cast<std::uint64_t>(count);
        if (size > budget) {
            source.stream.finish();
            fail(overBudget);
        }
        budget -= size;
        if (!writeAll(file, std::string_view(buffer.data(), static_cast<std::size_t>(count)))) {
            fail("cannot write " + name);
        }
    }
}

}  // namespace

VerifiedArtifactStream::VerifiedArtifactStream(std::string name, int file, std::string expectedDigest)
    : name_(std::move(name)), file_(file), expectedDigest_(std::move(expectedDigest)) {
    struct stat status {};
    if (::fstat(file_, &status) != 0) throw PlatformFileError("read", name_, errno);
    size_ = static_cast<std::uint64_t>(status.st_size);
}

std::size_t VerifiedArtifactStream::read(char* buffer, std::size_t capacity) {
    while (true) {
        // By offset: verification left the file position at the end.
        const auto count = ::pread(file_, buffer, capacity, static_cast<off_t>(offset_));
        if (count < 0) {
            if (errno == EINTR) continue;
            throw PlatformFileError("read", name_, errno);
        }
        digest_.update(buffer, static_cast<std::size_t>(count));
        offset_ += static_cast<std::uint64_t>(count);
        return static_cast<std::size_t>(count);
    }
}

void VerifiedArtifactStream::finish() {
    std::vector<char> buffer(chunkBytes);
    while (read(buffer.data(), buffer.size()) > 0) {
    }
    if (digest_.finalHex() != expectedDigest_) throw EmbeddedRuntimeError::materialsTampered(name_);
}

void copyArtifact(VerifiedArtifactStream& source, const std::filesystem::path& destination) {
    const auto output = createOutput(destination);
    std::vector<char> buffer(chunkBytes);
    while (const auto count = source.read(buffer.data(), buffer.size())) {
        if (!writeAll(output.get(), std::string_view(buffer.data(), count))) {
            fail("cannot write " + destination.filename().string());
        }
    }
    source.finish();
}

void gunzipArtifact(VerifiedArtifactStream& source, const std::filesystem::path& destination,
                    std::uint64_t limitBytes) {
    ArchiveSource input(source);
    const std::string unreadable = source.name() + " cannot be decompressed";
    const auto archive = openArchive(input, true, unreadable);
    struct archive_entry* entry = nullptr;
    if (archive_read_next_header(archive.get(), &entry) != ARCHIVE_OK) archiveFailed(archive.get(), input, unreadable);
    if (archive_filter_code(archive.get(), 0) != ARCHIVE_FILTER_GZIP) {
        source.finish();
        fail(source.name() + " is not gzip data");
    }
    const auto output = createOutput(destination);
    const auto name = destination.filename().string();
    writeData(archive.get(), input, output.get(), name, limitBytes, unreadable, name + " would exceed its size limit");
    source.finish();
}

void untarArtifact(VerifiedArtifactStream& source, const std::filesystem::path& directory) {
    ArchiveSource input(source);
    const std::string unreadable = source.name() + " cannot be unpacked";
    const auto archive = openArchive(input, false, unreadable);
    std::uint64_t budget = source.size();
    const std::string overBudget = source.name() + " unpacks to more than it holds";
    struct archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(archive.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // ARCHIVE_RETRY is a damaged header: reading on would skip to the next block that looks
        // like one, or to zero blocks that end the archive (compressed data holds many).
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) archiveFailed(archive.get(), input, unreadable);
        const char* rawPath = archive_entry_pathname(entry);
        const auto relative = std::filesystem::path(rawPath ? rawPath : "").relative_path().lexically_normal();
        if (!relative.empty() && *relative.begin() == "..") {
            fail(source.name() + " holds an entry outside its root: " + std::string(rawPath).substr(0, 200));
        }
        const auto target = directory / relative;
        const auto type = archive_entry_filetype(entry);
        std::error_code error;
        if (type == AE_IFDIR) {
            std::filesystem::create_directories(target, error);
            if (error) throw PlatformFileError("create directory", target.string(), error.value());
        } else if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr && relative != ".") {
            std::filesystem::create_directories(target.parent_path(), error);
            if (error) throw PlatformFileError("create directory", target.parent_path().string(), error.value());
            const auto output = createOutput(target);
            writeData(archive.get(), input, output.get(), target.filename().string(), budget, unreadable, overBudget);
        }
    }
    source.finish();
}

}  // namespace nz
