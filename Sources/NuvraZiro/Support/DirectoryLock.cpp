/*
 * Takes a non-blocking exclusive flock on a directory opened without following a final link, and
 * later checks whether that directory is still the one at its path.
 */
#include "Support/DirectoryLock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "Support/PlatformFileError.hpp"

namespace nz {

std::optional<DirectoryLock> DirectoryLock::tryLock(const std::filesystem::path& path) {
    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) throw PlatformFileError("open", path.string(), errno);
    while (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
        // Another holder has the lock; EINTR loops and retries.
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) throw PlatformFileError("lock", path.string(), errno);
    }
    return DirectoryLock(path, std::move(directory));
}

bool DirectoryLock::isAtPath() const {
    struct stat locked {};
    struct stat named {};
    // A link count of 0 means the directory was removed; a different device or inode at the path,
    // read by lstat without following a link, means it was replaced.
    return descriptor_ && ::fstat(descriptor_.get(), &locked) == 0 && locked.st_nlink > 0 &&
           ::lstat(path_.c_str(), &named) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
}

}  // namespace nz
