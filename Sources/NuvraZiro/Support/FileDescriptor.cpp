/*
 * Implements the owning descriptor's move and close, plus blocking helpers that open only regular
 * files, write a whole buffer and read up to a limit, each retrying on EINTR.
 */
#include "Support/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Support/PlatformFileError.hpp"

namespace nz {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool FileDescriptor::close() {
    if (fd_ < 0) return true;
    // EINTR after close still leaves the descriptor closed on Linux: never retry.
    return ::close(std::exchange(fd_, -1)) == 0;
}

FileDescriptor openRegularFileForReading(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO from holding the open until a writer comes; cleared again below so
    // reads of the regular file behave as usual.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file) throw PlatformFileError("open", path.string(), errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw PlatformFileError("open", path.string(), errno);
    // Only a regular file passes; a FIFO, device or directory opened here is refused with EINVAL.
    if (!S_ISREG(status.st_mode)) throw PlatformFileError("open", path.string(), EINVAL);
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw PlatformFileError("open", path.string(), errno);
    }
    return file;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that makes no progress would loop forever, so it counts as a failure.
        if (written == 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> readSome(int fd, std::size_t limit) {
    std::string data;
    // Sized to limit up front and cut to what arrived: with limit 4096, a 100-byte file gives 100
    // bytes. Bytes read before a failure are dropped.
    data.resize(limit);
    std::size_t total = 0;
    while (total < limit) {
        const ssize_t count = ::read(fd, data.data() + total, limit - total);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // End of file stops early; any other short read just loops for more.
        if (count == 0) break;
        total += static_cast<std::size_t>(count);
    }
    data.resize(total);
    return data;
}

}  // namespace nz
