#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nz {

// Owns one POSIX file descriptor and closes it when dropped. Move-only; -1 means "none".
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    explicit operator bool() const { return isOpen(); }
    // Hands the descriptor over; this owner holds none afterwards.
    int release() { return std::exchange(fd_, -1); }
    // False when close reports an error; the descriptor is gone either way.
    bool close();

private:
    int fd_ = -1;
};

// Opens path for reading only when it is a regular file: a symbolic link (as the last component),
// a FIFO, a device or a directory is refused without blocking. Throws PlatformFileError ("open"
// with the system's error, or EINVAL for an entry that is not a regular file).
FileDescriptor openRegularFileForReading(const std::filesystem::path& path);

// Writes every byte, retrying EINTR and short writes. False on any other failure, including
// a write that makes no progress.
bool writeAll(int fd, std::string_view bytes);

// Reads until end of file or until limit bytes are read, retrying EINTR. Nothing on a failure.
std::optional<std::string> readSome(int fd, std::size_t limit);

}  // namespace nz
