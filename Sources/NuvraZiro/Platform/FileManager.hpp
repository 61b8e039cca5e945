#pragma once

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace nz {

// What the program asks of the file system, as one seam that tests replace member by member.
// Paths are used as given; links are followed unless a member says otherwise.
struct FileManager {
    // Something exists at the path (stat succeeds; a dangling link does not count).
    std::function<bool(const std::string& path)> fileExists;
    // A regular file that this process may execute. A directory never passes.
    std::function<bool(const std::string& path)> isExecutableFile;
    // This process has execute permission on the path (access X_OK), whatever kind of file it
    // is: a directory it may search passes too.
    std::function<bool(const std::string& path)> hasExecutePermission;
    // Creates the directory and missing parents; an existing directory is fine. Throws the file
    // system's error.
    std::function<void(const std::string& path)> createDirectory;
    // Creates missing parents with default permissions and the directory itself with the mode
    // (the default when none); an existing directory is kept, and given the mode when one is
    // named. Throws PlatformFileError.
    std::function<void(const std::string& path, std::optional<unsigned> mode)> createDirectoryWithMode;
    // Removes the item and everything below it; errors are ignored.
    std::function<void(const std::string& path)> removeItem;
    // Removes what stands at the path unless it is a directory, a link itself rather than its
    // target (unlink); returns 0 or the errno: EISDIR or EPERM where a directory stands, ENOENT
    // where nothing does.
    std::function<int(const std::string& path)> removeFile;
    // Moves an item into a place that must not exist yet; returns 0 or the errno. EEXIST,
    // ENOTEMPTY and ENOENT mean another process got there first.
    std::function<int(const std::string& from, const std::string& to)> moveItemWithoutReplacing;
    // The real user id of this process (getuid()), the owner its per-user directories must have.
    uid_t realUserID = 0;

    // The real file system. The move is a renameat2 RENAME_NOREPLACE, falling back to rename
    // where the file system does not offer the flag.
    static FileManager system();
};

}  // namespace nz
