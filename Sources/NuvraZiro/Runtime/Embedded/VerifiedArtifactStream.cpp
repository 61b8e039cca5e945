#include "Runtime/Embedded/VerifiedArtifactStream.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Support/ConfinedDirectory.hpp"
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

// Copies an entry's (or the raw stream's) data into file; charge sees the bytes written so far,
// including the next piece, before that piece is written, and throws to stop.
template <typename Charge>
void writeData(struct archive* archive, ArchiveSource& source, int file, const std::string& name,
               const std::string& unreadable, Charge&& charge) {
    auto& buffer = source.output;
    std::uint64_t written = 0;
    while (true) {
        const auto count = archive_read_data(archive, buffer.data(), buffer.size());
        if (count == 0) return;
        if (count < 0) archiveFailed(archive, source, unreadable);
        written += static_cast<std::uint64_t>(count);
        charge(written);
        if (!writeAll(file, std::string_view(buffer.data(), static_cast<std::size_t>(count)))) {
            fail("cannot write " + name);
        }
    }
}

std::uint64_t blocksFor(std::uint64_t bytes) {
    return bytes / UntarBudget::blockBytes + (bytes % UntarBudget::blockBytes != 0 ? 1 : 0);
}

// Makes the layout beneath its directory, never through a link, charging each directory and
// file to the budget before it is made.
class LayoutWriter {
public:
    LayoutWriter(const std::filesystem::path& directory, VerifiedArtifactStream& source)
        : root_(directory), source_(source), budget_(UntarBudget::forArchive(source.size())) {}

    // The directory of the first count components, made where missing.
    FileDescriptor directory(const std::vector<std::string>& components, std::size_t count) {
        std::string relative;
        for (std::size_t index = 0; index < count; ++index) {
            if (index > 0) relative += '/';
            relative += components[index];
        }
        return root_.makeDirectories(relative, 0777, [this](std::string_view) { charge(1, 1); });
    }

    // A file's contents are charged in whole blocks: what the header declares before the file is
    // made, and anything beyond that as it is written.
    void writeFile(const std::vector<std::string>& components, struct archive* archive, struct archive_entry* entry,
                   ArchiveSource& input, const std::string& unreadable) {
        const auto parent = directory(components, components.size() - 1);
        const auto& name = components.back();
        std::uint64_t charged =
            archive_entry_size_is_set(entry) != 0
                ? blocksFor(static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)))
                : 0;
        charge(charged, 1);
        // A file entry over an earlier directory fails here (EISDIR), as one over a link would (ELOOP).
        const FileDescriptor output(
            ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!output) fail("cannot open " + name);
        writeData(archive, input, output.get(), name, unreadable, [&](std::uint64_t written) {
            const auto blocks = blocksFor(written);
            if (blocks > charged) {
                charge(blocks - charged, 0);
                charged = blocks;
            }
        });
    }

    // Stops at the first entry beyond a bound; an artifact changed since verification is
    // reported as such instead.
    [[noreturn]] void refuse(const std::string& reason) {
        source_.finish();
        fail(source_.name() + reason);
    }

private:
    void charge(std::uint64_t blocks, std::uint64_t entries) {
        if (blocks > (budget_.bytes - usedBytes_) / UntarBudget::blockBytes) refuse(" unpacks to more than it holds");
        if (entries > budget_.entries - usedEntries_) refuse(" unpacks to more entries than its size allows");
        usedBytes_ += blocks * UntarBudget::blockBytes;
        usedEntries_ += entries;
    }

    ConfinedDirectory root_;
    VerifiedArtifactStream& source_;
    UntarBudget budget_;
    std::uint64_t usedBytes_ = 0;
    std::uint64_t usedEntries_ = 0;
};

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
    writeData(archive.get(), input, output.get(), name, unreadable, [&](std::uint64_t written) {
        if (written > limitBytes) {
            source.finish();
            fail(name + " would exceed its size limit");
        }
    });
    source.finish();
}

UntarBudget UntarBudget::forArchive(std::uint64_t archiveBytes) {
    UntarBudget budget;
    budget.bytes = archiveBytes + allowanceBytes;
    budget.entries = budget.bytes / blockBytes;
    return budget;
}

void untarArtifact(VerifiedArtifactStream& source, const std::filesystem::path& directory) {
    ArchiveSource input(source);
    const std::string unreadable = source.name() + " cannot be unpacked";
    const auto archive = openArchive(input, false, unreadable);
    LayoutWriter layout(directory, source);
    struct archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(archive.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // ARCHIVE_RETRY is a damaged header: reading on would skip to the next block that looks
        // like one, or to zero blocks that end the archive (compressed data holds many).
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) archiveFailed(archive.get(), input, unreadable);
        const char* rawPath = archive_entry_pathname(entry);
        const std::string shownPath = std::string(rawPath ? rawPath : "").substr(0, 200);
        const auto relative = std::filesystem::path(rawPath ? rawPath : "").relative_path().lexically_normal();
        std::vector<std::string> components;
        for (const auto& component : relative) {
            if (component == "..") fail(source.name() + " holds an entry outside its root: " + shownPath);
            if (!component.empty() && component != ".") components.push_back(component.string());
            if (components.size() > UntarBudget::depthLimit) {
                layout.refuse(" holds an entry deeper than " + std::to_string(UntarBudget::depthLimit) +
                              " levels: " + shownPath);
            }
        }
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            layout.directory(components, components.size());
        } else if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr && !components.empty()) {
            layout.writeFile(components, archive.get(), entry, input, unreadable);
        }
    }
    source.finish();
}

}  // namespace nz
