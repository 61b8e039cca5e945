#include "Support/LockedScratchDirectory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Support/ConfinedDirectory.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"

namespace nz {

namespace {

constexpr int attempts = 8;

bool isASCIIAlphanumeric(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'z') ||
           (character >= 'A' && character <= 'Z');
}

// The prefix and mkdtemp's six characters.
bool hasPattern(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    const auto suffix = name.substr(prefix.size());
    return std::all_of(suffix.begin(), suffix.end(), isASCIIAlphanumeric);
}

bool isDirectoryOf(const struct stat& status, uid_t owner) { return S_ISDIR(status.st_mode) && status.st_uid == owner; }

// The lock when nobody else holds the directory at path and it is still the one there.
std::optional<DirectoryLock> lockIfStillThere(const std::filesystem::path& path) {
    try {
        auto lock = DirectoryLock::tryLock(path);
        if (lock && lock->isAtPath()) return lock;
    } catch (const PlatformFileError&) {
        // gone, or no directory any more
    }
    return std::nullopt;
}

FileDescriptor openParent(const std::filesystem::path& parent) {
    return FileDescriptor(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::optional<LockedScratchDirectory> LockedScratchDirectory::make(const std::filesystem::path& parent,
                                                                   std::string_view prefix) {
    // mkdtemp would make a bare name in the working directory.
    if (parent.empty()) throw PlatformFileError("create directory", "", ENOENT);
    // Between mkdtemp and the lock a concurrent sweep may take the new directory for a stale one;
    // it removes that one, and another is made.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto path = (parent / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(path.data()) == nullptr) throw PlatformFileError("create directory", path, errno);
        auto lock = lockIfStillThere(path);
        struct stat made {};
        if (lock && ::fstat(lock->descriptor(), &made) == 0)
            return LockedScratchDirectory(std::move(*lock), made.st_uid);
        // Empty still, if the sweep has not removed it yet.
        ::rmdir(path.c_str());
    }
    return std::nullopt;
}

void LockedScratchDirectory::removeStale(const std::filesystem::path& parent, std::string_view prefix, uid_t owner) {
    const auto directory = openParent(parent);
    if (!directory) return;
    std::vector<std::string> names;
    try {
        names = directoryNames(directory.get());
    } catch (const PlatformFileError&) {
        return;
    }
    for (const auto& name : names) {
        struct stat status {};
        if (!hasPattern(name, prefix) || ::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !isDirectoryOf(status, owner)) {
            continue;
        }
        // A running instance holds its directory's lock until the directory is gone.
        const auto lock = lockIfStillThere(parent / name);
        struct stat locked {};
        if (!lock || ::fstat(lock->descriptor(), &locked) != 0 || !isDirectoryOf(locked, owner)) continue;
        try {
            removeBeneath(directory.get(), name);
        } catch (const PlatformFileError&) {
            // what is left goes with a later sweep
        }
    }
}

void LockedScratchDirectory::remove() {
    if (lock_.isAtPath()) {
        const auto parent = openParent(lock_.path().parent_path());
        try {
            if (parent) removeBeneath(parent.get(), lock_.path().filename().string());
        } catch (const PlatformFileError&) {
            // what is left goes with a later sweep
        }
    }
    lock_.unlock();
}

}  // namespace nz
