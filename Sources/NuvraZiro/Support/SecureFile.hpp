#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace nz {

// Reads a file the app relies on without a check-then-use race: open with O_NOFOLLOW |
// O_NONBLOCK | O_CLOEXEC, fstat on the descriptor, then read at most maxBytes + 1 bytes.
// Only the last path component is refused as a link; the directories above it are trusted.
struct SecureFileRead {
    enum class Status {
        ok,
        missing,         // ENOENT
        symbolicLink,    // ELOOP from O_NOFOLLOW: the last component is a link
        notRegularFile,  // directory, FIFO, socket, device...
        tooLarge,        // st_size or the bytes read exceed maxBytes
        failed,          // any other open/fstat/read failure (errorNumber says which)
    };
    Status status = Status::failed;
    std::string contents;             // only for ok
    int errorNumber = 0;              // errno of the failure, if any
    std::optional<::uid_t> ownerUID;  // from fstat, when the file could be opened
    ::mode_t mode = 0;                // st_mode from fstat (type and permission bits)
};

SecureFileRead readFileNoFollow(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace nz
