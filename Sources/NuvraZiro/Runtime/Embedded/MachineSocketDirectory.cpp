#include "Runtime/Embedded/MachineSocketDirectory.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/PlatformFileError.hpp"

namespace nz {

namespace {

// mkdtemp's six characters are ASCII letters and digits.
bool hasOurName(const std::string& name) {
    if (!name.starts_with(MachineSocketDirectory::namePrefix)) return false;
    const std::string_view suffix = std::string_view(name).substr(MachineSocketDirectory::namePrefix.size());
    return suffix.size() == 6 &&
           std::all_of(suffix.begin(), suffix.end(), [](char character) { return std::isalnum(character) != 0; });
}

bool isDirectoryOf(const struct stat& status, uid_t owner) { return S_ISDIR(status.st_mode) && status.st_uid == owner; }

// The lock when the directory at path is ours to hold: a live machine's lock makes it nothing.
std::optional<DirectoryLock> lockIfStillThere(const std::filesystem::path& path) {
    try {
        auto lock = DirectoryLock::tryLock(path);
        if (lock && lock->isAtPath()) return lock;
    } catch (const PlatformFileError&) {
        // gone, or no directory any more
    }
    return std::nullopt;
}

}  // namespace

void MachineSocketDirectory::removeLeftovers(const std::filesystem::path& parent, uid_t owner) {
    std::error_code error;
    for (std::filesystem::directory_iterator entries(parent, error), end; !error && entries != end;
         entries.increment(error)) {
        const auto& path = entries->path();
        struct stat status {};
        if (!hasOurName(path.filename().string()) || ::lstat(path.c_str(), &status) != 0 ||
            !isDirectoryOf(status, owner)) {
            continue;
        }
        const auto lock = lockIfStillThere(path);
        struct stat locked {};
        if (!lock || ::fstat(lock->descriptor(), &locked) != 0 || !isDirectoryOf(locked, owner)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

std::shared_ptr<MachineSocketDirectory> MachineSocketDirectory::make(const std::filesystem::path& parent) {
    // Between mkdtemp and the lock another start's sweep may take the new directory for a
    // leftover; that start removes it, and this one makes another.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto name = (parent / (std::string(namePrefix) + "XXXXXX")).string();
        if (::mkdtemp(name.data()) == nullptr) {
            throw VirtualMachineError("no private directory for the machine's agent socket: " +
                                      std::string(std::strerror(errno)));
        }
        auto lock = lockIfStillThere(name);
        struct stat made {};
        if (!lock || ::fstat(lock->descriptor(), &made) != 0) continue;
        // The new directory is locked, so the sweep passes it by. Its owner is the user whose
        // files this process makes.
        removeLeftovers(parent, made.st_uid);
        return std::shared_ptr<MachineSocketDirectory>(new MachineSocketDirectory(std::move(*lock)));
    }
    throw VirtualMachineError("no private directory for the machine's agent socket");
}

std::shared_ptr<MachineSocketDirectory> MachineSocketDirectory::make() {
    return make(std::filesystem::temp_directory_path());
}

void MachineSocketDirectory::remove() {
    std::error_code ignored;
    if (lock_.isAtPath()) std::filesystem::remove_all(lock_.path(), ignored);
    lock_.unlock();
}

}  // namespace nz
