/*
 * Supplies the real implementations behind the FileManager seam, as free functions over POSIX
 * calls and std::filesystem; FileManager::system gathers them together with the real user id.
 * Errors are reported in mixed ways: the directory creators throw, removeFile and the move return
 * errno, and removeItem swallows every error.
 */
#include "Platform/FileManager.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Support/PlatformFileError.hpp"

namespace nz {

namespace {

bool systemFileExists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool systemHasExecutePermission(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool systemIsExecutableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && systemHasExecutePermission(path);
}

// Without an error_code argument, create_directories throws std::filesystem::filesystem_error on
// failure.
void systemCreateDirectory(const std::string& path) { std::filesystem::create_directories(path); }

void systemCreateDirectoryWithMode(const std::string& path, std::optional<unsigned> mode) {
    const std::filesystem::path directory(path);
    std::error_code error;
    // Parents are made first with default permissions, so the requested mode applies only to the
    // last component.
    if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), error);
    if (error) throw PlatformFileError("create directory", directory.parent_path().string(), error.value());
    // The umask masks the mode given to mkdir, so the chmod below sets the exact mode. It also
    // sets the mode on a directory that already existed.
    if (::mkdir(path.c_str(), mode.value_or(0777)) != 0 && errno != EEXIST) {
        throw PlatformFileError("create directory", path, errno);
    }
    if (mode && ::chmod(path.c_str(), *mode) != 0) throw PlatformFileError("set permissions of", path, errno);
}

void systemRemoveItem(const std::string& path) {
    std::error_code ignored;
    // remove_all deletes the whole tree; a failure partway can leave some items in place.
    std::filesystem::remove_all(path, ignored);
}

int systemRemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int systemMoveWithoutReplacing(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the existence check and the move one step, so an existing target
    // fails with EEXIST instead of being replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    // Only a refused flag falls back; any other errno, such as EEXIST, goes straight back to the
    // caller.
    if (error != EINVAL && error != ENOSYS) return error;
    // Some file systems (NFS among them) refuse the flag. A plain rename there can still only
    // replace an empty directory, never one that holds anything.
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    return errno;
}

}  // namespace

FileManager FileManager::system() {
    return FileManager{
        .fileExists = systemFileExists,
        .isExecutableFile = systemIsExecutableFile,
        .hasExecutePermission = systemHasExecutePermission,
        .createDirectory = systemCreateDirectory,
        .createDirectoryWithMode = systemCreateDirectoryWithMode,
        .removeItem = systemRemoveItem,
        .removeFile = systemRemoveFile,
        .moveItemWithoutReplacing = systemMoveWithoutReplacing,
        .realUserID = ::getuid(),
    };
}

}  // namespace nz
