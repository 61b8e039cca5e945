#pragma once

#include <filesystem>
#include <optional>

#include "Support/FileDescriptor.hpp"

namespace nz {

// An exclusive lock (flock) on a directory, held while the object lives. The kernel drops it when
// this process ends, however it ends, so a lock that nobody holds marks a directory whose owner
// is gone. No child keeps it past its exec. Two objects conflict within one process as well.
class DirectoryLock {
public:
    // Locks the directory at path without waiting; a symbolic link there is not followed. Nothing
    // when another holder has it. Throws PlatformFileError when no directory can be opened there.
    static std::optional<DirectoryLock> tryLock(const std::filesystem::path& path);

    DirectoryLock(DirectoryLock&&) = default;
    DirectoryLock& operator=(DirectoryLock&&) = default;

    const std::filesystem::path& path() const { return path_; }
    // The locked directory, open for reading.
    int descriptor() const { return descriptor_.get(); }
    // True while the locked directory is the one at the path: neither removed nor replaced since.
    bool isAtPath() const;
    // Releases the lock at once rather than with the object.
    void unlock() { descriptor_.close(); }

private:
    DirectoryLock(std::filesystem::path path, FileDescriptor descriptor)
        : path_(std::move(path)), descriptor_(std::move(descriptor)) {}

    std::filesystem::path path_;
    FileDescriptor descriptor_;
};

}  // namespace nz
