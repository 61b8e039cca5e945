#include "Runtime/VirtualMachine/OCILayerApplier.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachine/VirtualMachineImageError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/SHA256Digest.hpp"

namespace nz {

namespace {

constexpr std::string_view whiteoutPrefix = ".wh.";
constexpr std::string_view opaqueWhiteout = ".wh..wh..opq";
// Every host path below the root fits PATH_MAX, so each system call sees all of it. mkfs.ext4 -d
// (e2fsprogs 1.47.0) corrupts its heap on trees nested about 1,000 deep; real images stay far
// below both bounds.
constexpr std::size_t maximumDepth = 256;

// Feeds libarchive from the blob and hashes every byte on the way, so a layer is read once.
struct LayerSource {
    int fd = -1;
    SHA256Digest digest;
    std::vector<char> buffer = std::vector<char>(1 << 20);
};

la_ssize_t readLayer(struct archive* archive, void* context, const void** block) {
    auto* source = static_cast<LayerSource*>(context);
    while (true) {
        const auto count = ::read(source->fd, source->buffer.data(), source->buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            archive_set_error(archive, errno, "cannot read the layer");
            return -1;
        }
        source->digest.update(source->buffer.data(), static_cast<std::size_t>(count));
        *block = source->buffer.data();
        return count;
    }
}

struct ArchiveDeleter {
    void operator()(struct archive* archive) const { archive_read_free(archive); }
};
struct DiskWriterDeleter {
    void operator()(struct archive* archive) const { archive_write_free(archive); }
};

// "./usr//bin/" -> "usr/bin"; nothing for a path with a ".." segment.
std::optional<std::string> normalizedPath(std::string_view raw) {
    std::string result;
    std::size_t start = 0;
    while (start <= raw.size()) {
        auto end = raw.find('/', start);
        if (end == std::string_view::npos) end = raw.size();
        const auto segment = raw.substr(start, end - start);
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") {
            if (!result.empty()) result += '/';
            result += segment;
        }
        start = end + 1;
    }
    return result;
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string childOf(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

// True when the path itself or anything below it is in the set.
bool coversWritten(const std::set<std::string>& written, const std::string& path) {
    const auto found = written.lower_bound(path);
    if (found == written.end()) return false;
    return *found == path || found->starts_with(path + "/");
}

[[noreturn]] void fail(const std::string& message) { throw VirtualMachineImageError(message); }

std::string errorText(struct archive* archive) {
    const char* text = archive_error_string(archive);
    return text ? text : "unknown error";
}

// The start of a path from a layer, for messages: layers can hold paths of any length.
std::string shown(std::string_view path) { return std::string(path.substr(0, 200)) + (path.size() > 200 ? "..." : ""); }

void requireBoundedPath(const std::string& path, std::size_t maximumBytes) {
    if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) >= maximumDepth) {
        fail("layer entry " + shown(path) + " is nested more than " + std::to_string(maximumDepth) + " deep");
    }
    if (path.size() > maximumBytes) {
        fail("layer entry " + shown(path) + " has a path longer than " + std::to_string(maximumBytes) + " bytes");
    }
}

}  // namespace

OCILayerApplier::OCILayerApplier(std::filesystem::path root, std::uint64_t byteBudget)
    : root_(std::move(root)), remainingBytes_(byteBudget), byteBudget_(byteBudget) {}

void OCILayerApplier::forget(const std::string& path) {
    entries_.erase(path);
    const std::string prefix = path + "/";
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix);) {
        it = entries_.erase(it);
    }
}

void OCILayerApplier::removeLower(const std::string& path, const std::set<std::string>& writtenByLayer) {
    if (coversWritten(writtenByLayer, path)) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_ / path, ignored);
    forget(path);
}

void OCILayerApplier::apply(const std::filesystem::path& layerFile, const std::string& expectedDigest) {
    FileDescriptor blob;
    try {
        blob = openRegularFileForReading(layerFile);
    } catch (const PlatformFileError& error) {
        if (error.errorNumber() == ENOENT) fail("layer " + expectedDigest + " is missing from the image store");
        fail("layer " + expectedDigest + " is not a regular file in the image store");
    }
    LayerSource source;
    source.fd = blob.get();

    std::unique_ptr<struct archive, ArchiveDeleter> reader(archive_read_new());
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open(reader.get(), &source, nullptr, readLayer, nullptr) != ARCHIVE_OK) {
        fail("layer " + expectedDigest + " is not a tar archive: " + errorText(reader.get()));
    }
    std::unique_ptr<struct archive, DiskWriterDeleter> writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    const std::size_t rootBytes = root_.native().size() + 1;
    const std::size_t maximumPathBytes = rootBytes < PATH_MAX - 1 ? PATH_MAX - 1 - rootBytes : 0;

    // Paths this layer wrote: a whiteout hides only what lower layers put there.
    std::set<std::string> written;
    // Directories below the root already seen to be real directories, not links.
    std::set<std::string> realDirectories;
    const auto requireRealParents = [&](const std::string& path) {
        std::string parent = parentOf(path);
        std::vector<std::string> unchecked;
        while (!parent.empty() && !realDirectories.contains(parent)) {
            unchecked.push_back(parent);
            parent = parentOf(parent);
        }
        for (auto it = unchecked.rbegin(); it != unchecked.rend(); ++it) {
            struct stat status {};
            if (::lstat((root_ / *it).c_str(), &status) != 0) {
                const int error = errno;
                if (error == ENOENT) return;  // created below as a directory
                fail("layer entry " + shown(path) + " cannot be checked: " + std::strerror(error));
            }
            if (!S_ISDIR(status.st_mode)) fail("layer entry " + shown(path) + " lies beneath a link or a file");
            realDirectories.insert(*it);
        }
    };

    struct archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // ARCHIVE_RETRY is a damaged header: reading on would take what follows it as entries.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            fail("layer " + expectedDigest + " cannot be read: " + errorText(reader.get()));
        }
        const char* rawPath = archive_entry_pathname(entry);
        const auto path = normalizedPath(rawPath ? rawPath : "");
        if (!path) fail("layer entry " + shown(rawPath) + " leaves the root");
        requireBoundedPath(*path, maximumPathBytes);
        const auto type = archive_entry_filetype(entry);
        ExtFilesystemEntry attributes{static_cast<std::uint32_t>(archive_entry_uid(entry)),
                                      static_cast<std::uint32_t>(archive_entry_gid(entry)),
                                      static_cast<std::uint32_t>(type | archive_entry_perm(entry)),
                                      static_cast<std::uint32_t>(archive_entry_rdevmajor(entry)),
                                      static_cast<std::uint32_t>(archive_entry_rdevminor(entry))};
        if (path->empty()) {
            if (type == AE_IFDIR) entries_[""] = attributes;
            continue;
        }
        const std::string name = baseNameOf(*path);
        if (name.starts_with(whiteoutPrefix)) {
            const std::string directory = parentOf(*path);
            if (!directory.empty()) requireRealParents(*path);
            const std::string hidden = name.substr(whiteoutPrefix.size());
            if (hidden.empty() || hidden == "." || hidden == "..") {
                fail("layer entry " + shown(*path) + " is a whiteout that names no entry");
            }
            if (name == opaqueWhiteout) {
                std::set<std::string> children;
                std::error_code ignored;
                for (const auto& child : std::filesystem::directory_iterator(root_ / directory, ignored)) {
                    children.insert(childOf(directory, child.path().filename().string()));
                }
                const std::string prefix = directory.empty() ? "" : directory + "/";
                for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix);
                     ++it) {
                    if (it->first.size() > prefix.size()) {
                        const auto rest = it->first.substr(prefix.size());
                        children.insert(prefix + rest.substr(0, rest.find('/')));
                    }
                }
                for (const auto& child : children) removeLower(child, written);
            } else {
                removeLower(childOf(directory, hidden), written);
            }
            realDirectories.clear();
            continue;
        }
        if (type == AE_IFSOCK) continue;

        requireRealParents(*path);
        const std::filesystem::path target = root_ / *path;
        struct stat existing {};
        if (::lstat(target.c_str(), &existing) == 0 && !(S_ISDIR(existing.st_mode) && type == AE_IFDIR)) {
            std::error_code ignored;
            std::filesystem::remove_all(target, ignored);
            forget(*path);
            if (S_ISDIR(existing.st_mode)) realDirectories.clear();
        }
        written.insert(*path);

        if (const char* link = archive_entry_hardlink(entry)) {
            const auto linkTarget = normalizedPath(link);
            if (!linkTarget || linkTarget->empty()) fail("layer hard link " + shown(link) + " leaves the root");
            requireBoundedPath(*linkTarget, maximumPathBytes);
            requireRealParents(*linkTarget);
            if (const auto found = entries_.find(*linkTarget); found != entries_.end()) attributes = found->second;
            archive_entry_set_hardlink(entry, (root_ / *linkTarget).c_str());
        }
        entries_[*path] = attributes;
        if (type == AE_IFCHR || type == AE_IFBLK) continue;  // made in the file system image itself

        archive_entry_set_pathname(entry, target.c_str());
        if (type == AE_IFDIR) {
            archive_entry_set_perm(entry, 0700);
        } else if (type != AE_IFLNK) {
            archive_entry_set_perm(entry, 0600);
        }
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            fail("layer entry " + shown(*path) + " cannot be written: " + errorText(writer.get()));
        }
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read < ARCHIVE_WARN) {
                    fail("layer " + expectedDigest + " cannot be read: " + errorText(reader.get()));
                }
                if (size > remainingBytes_) {
                    fail("the image's layers unpack to more than the disk's " + std::to_string(byteBudget_) + " bytes");
                }
                remainingBytes_ -= size;
                // A failed or short write (a full disk) is only a warning to libarchive.
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    fail("layer entry " + shown(*path) + " cannot be written: " + errorText(writer.get()));
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            fail("layer entry " + shown(*path) + " cannot be written: " + errorText(writer.get()));
        }
        if (type == AE_IFDIR) realDirectories.insert(*path);
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        fail("layer " + expectedDigest + " cannot be written: " + errorText(writer.get()));
    }
    // The archive may end before the blob does (padding, compression trailer): hash the rest.
    while (true) {
        const auto count = ::read(source.fd, source.buffer.data(), source.buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail("layer " + expectedDigest + " cannot be read");
        if (count == 0) break;
        source.digest.update(source.buffer.data(), static_cast<std::size_t>(count));
    }
    if ("sha256:" + source.digest.finalHex() != expectedDigest) {
        fail("layer " + expectedDigest + " does not match its digest");
    }
}

}  // namespace nz
