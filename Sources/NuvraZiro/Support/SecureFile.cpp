#include "Support/SecureFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Support/FileDescriptor.hpp"

namespace nz {

namespace {

SecureFileRead failure(SecureFileRead::Status status, int errorNumber) {
    SecureFileRead result;
    result.status = status;
    result.errorNumber = errorNumber;
    return result;
}

}  // namespace

SecureFileRead readFileNoFollow(const std::filesystem::path& path, std::size_t maxBytes) {
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; fstat then refuses it.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return failure(SecureFileRead::Status::missing, error);
        if (error == ELOOP) return failure(SecureFileRead::Status::symbolicLink, error);
        // A socket cannot be opened at all.
        if (error == ENXIO) return failure(SecureFileRead::Status::notRegularFile, error);
        return failure(SecureFileRead::Status::failed, error);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return failure(SecureFileRead::Status::failed, errno);

    SecureFileRead result;
    result.ownerUID = info.st_uid;
    result.mode = info.st_mode;
    if (!S_ISREG(info.st_mode)) {
        result.status = SecureFileRead::Status::notRegularFile;
        return result;
    }
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        result.status = SecureFileRead::Status::tooLarge;
        return result;
    }

    // The size may change after fstat: read at most one byte past the limit to notice growth.
    auto contents = readSome(file.get(), maxBytes + 1);
    if (!contents) {
        result.status = SecureFileRead::Status::failed;
        result.errorNumber = errno;
        return result;
    }
    if (contents->size() > maxBytes) {
        result.status = SecureFileRead::Status::tooLarge;
        return result;
    }
    result.status = SecureFileRead::Status::ok;
    result.contents = std::move(*contents);
    return result;
}

}  // namespace nz
