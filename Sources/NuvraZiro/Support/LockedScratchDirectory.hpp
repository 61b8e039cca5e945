#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "Support/DirectoryLock.hpp"

namespace nz {

// A private (owner-only) directory made fresh in a parent under a name prefix and locked for as
// long as it is in use. The lock goes with the process however it ends, so a later start can tell
// the directories killed runs left, which nothing removed, from those running ones hold, and
// sweep the former (removeStale). Dropping the object without remove() leaves the directory to
// such a sweep.
class LockedScratchDirectory {
public:
    // Makes parent/prefix followed by mkdtemp's six characters, and locks it. Nothing when every
    // fresh directory was taken by a concurrent sweep before it could be locked. Throws
    // PlatformFileError when no directory can be made in parent.
    static std::optional<LockedScratchDirectory> make(const std::filesystem::path& parent, std::string_view prefix);

    // Removes parent's directories that killed runs left: real directories (never a link) named
    // prefix and six ASCII letters or digits, owned by owner, that nobody holds locked. Anything
    // else stays; a parent that cannot be read is no error.
    static void removeStale(const std::filesystem::path& parent, std::string_view prefix, uid_t owner);

    const std::filesystem::path& path() const { return lock_.path(); }
    // The user the directory was made for.
    uid_t owner() const { return owner_; }
    // Removes the directory and what it holds (links are removed, never followed) while it is
    // still the one at its path, then releases it. What cannot be removed stays for a sweep.
    void remove();

private:
    LockedScratchDirectory(DirectoryLock lock, uid_t owner) : lock_(std::move(lock)), owner_(owner) {}

    DirectoryLock lock_;
    uid_t owner_;
};

}  // namespace nz
