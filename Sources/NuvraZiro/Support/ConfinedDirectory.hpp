#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "Support/FileDescriptor.hpp"

namespace nz {

// A directory whose relative paths can never lead out of it: every path is resolved from a
// descriptor of the directory, and no symbolic link is followed on the way, whatever the tree
// holds or comes to hold meanwhile. Work on what a path names is then done with *at() calls
// relative to the descriptor of its directory.
class ConfinedDirectory {
public:
    // kernel: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel offers it (a
    // component-by-component walk otherwise); walk: always the walk.
    enum class Resolution { kernel, walk };

    // The root itself may be reached through links: those are the caller's own. Throws
    // PlatformFileError.
    explicit ConfinedDirectory(const std::filesystem::path& root, Resolution resolution = Resolution::kernel);

    int descriptor() const { return root_.get(); }

    // The directory at relative ("" or "a/b", no "." or ".." components). Throws PlatformFileError
    // with ENOENT when a component is missing, ELOOP or ENOTDIR when one is a link or no
    // directory, EINVAL for a path that could name something outside.
    FileDescriptor openDirectory(std::string_view relative) const;

    // As openDirectory, but missing components are made with mode; beforeCreating is called with
    // each one's relative path before it is made, and may throw to stop.
    FileDescriptor makeDirectories(std::string_view relative, mode_t mode,
                                   const std::function<void(std::string_view)>& beforeCreating) const;

private:
    FileDescriptor walk(std::string_view relative, mode_t mode,
                        const std::function<void(std::string_view)>* beforeCreating) const;

    FileDescriptor root_;
    Resolution resolution_;
};

// The directory name holds, one name (no "/", ".", ".." or ""), never through a link. Throws
// PlatformFileError.
FileDescriptor openChildDirectory(int directory, std::string_view name);

// Removes name in the directory: the entry itself, or for a real directory everything below it
// first. Links are removed, never followed. A missing entry is no error. Throws PlatformFileError.
void removeBeneath(int directory, const std::string& name);

// The names a directory holds, "." and ".." left out. Throws PlatformFileError.
std::vector<std::string> directoryNames(int directory);

}  // namespace nz
