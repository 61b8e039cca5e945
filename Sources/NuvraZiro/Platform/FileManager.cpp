#include "Platform/FileManager.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void systemCreateDirectory(const std::string& path) { std::filesystem::create_directories(path); }

int systemMoveWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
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
        .moveItemWithoutReplacing = systemMoveWithoutReplacing,
        .realUserID = ::getuid(),
    };
}

}  // namespace nz
