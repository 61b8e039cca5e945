/*
 * Creates, deletes and sweeps the one-time bootstrap files. Every check is made on an open
 * descriptor rather than by path name, so what gets checked is the object actually opened.
 * create() checks the parent directory and creates the file exclusively. It then verifies the
 * file's type, owner, link count and mode, writes it, and checks again that it is the same file at
 * the right size. If anything fails, create() removes the file and throws. remove() and
 * removeLeftovers() swallow every failure. removeLeftovers() chooses names with isLeftoverName and
 * only deletes regular files of the owner.
 */
#include "Runtime/OneTimeBootstrapFiles.hpp"

#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/RuntimeDirectories.hpp"
#include "Runtime/RuntimeFilesystemError.hpp"
#include "Runtime/RuntimeNames.hpp"
#include "Support/FileDescriptor.hpp"

namespace nz {

namespace {

constexpr std::uint16_t ownerOnlyDirectoryMode = 0700;
// open() also receives this mode, but the process umask can clear bits at creation. The fchmod in
// create() sets the exact bits afterwards.
constexpr ::mode_t ownerOnlyFileMode = 0600;

// Every failure becomes the same unsafe error. The errno and the step that failed are not carried
// along.
[[noreturn]] void failUnsafe() { throw RuntimeFilesystemError::unsafe(); }

struct ::stat openedStatus(const FileDescriptor& descriptor) {
    struct ::stat status {};
    if (::fstat(descriptor.get(), &status) != 0) failUnsafe();
    return status;
}

// Examples: "/a/b/c" gives "/a/b", and "/x" gives "/". A path with no slash also gives "/".
std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The strict ">" leaves at least one character between prefix and suffix. For example,
// "runtime-token-ab12.txt" has a 14-character prefix and a 4-character suffix. That leaves "ab12",
// which is then checked as an identifier.
bool isLeftoverName(std::string_view name, const std::vector<std::pair<std::string, std::string>>& patterns) {
    for (const auto& [prefix, suffix] : patterns) {
        if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
            RuntimeNames::isSafeBootstrapIdentifier(
                name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The identifier is pasted into the names without any check here.
OneTimeBootstrapFiles OneTimeBootstrapFiles::named(const URL& stateDirectory, std::string_view identifier) {
    const std::string name(identifier);
    return {
        stateDirectory.appendingPathComponent("runtime-token-" + name + ".txt"),
        stateDirectory.appendingPathComponent("runtime-credentials-" + name + ".json"),
    };
}

void OneTimeBootstrapFiles::create(const URL& url, std::string_view contents, std::uint32_t expectedOwner) {
    // Only an absolute file URL names a one-time file.
    if (!url.isFileURL() || !url.path().starts_with("/")) failUnsafe();
    const std::string path = url.path();
    const URL directory = URL::fileURL(directoryOf(path));
    // The directory is checked before anything is created in it.
    RuntimeDirectories::requireSecure(directory, false, expectedOwner, ownerOnlyDirectoryMode);

    // With O_CREAT|O_EXCL the open fails if any entry already exists at the path, including a
    // symbolic link. O_CLOEXEC keeps the descriptor out of child processes.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ownerOnlyFileMode));
    // Whatever already stood at the path (a file, a link) is left alone.
    if (!file.isOpen()) failUnsafe();

    // A link count of 1 means no other name refers to the file. The 07777 mask includes the
    // setuid, setgid and sticky bits, so the mode must be exactly 0600.
    const auto isExpectedFile = [&](const struct ::stat& status) {
        return S_ISREG(status.st_mode) && status.st_uid == expectedOwner && status.st_nlink == 1 &&
               (status.st_mode & 07777) == ownerOnlyFileMode;
    };
    // From here on the file exists at the path, so every failure below goes through the catch,
    // which deletes it.
    try {
        if (::fchmod(file.get(), ownerOnlyFileMode) != 0) failUnsafe();
        const auto created = openedStatus(file);
        if (!isExpectedFile(created)) failUnsafe();
        if (!writeAll(file.get(), contents)) failUnsafe();
        if (::fsync(file.get()) != 0) failUnsafe();
        const auto written = openedStatus(file);
        // The same device and inode mean the descriptor still refers to the file that was checked
        // after creation. A size equal to the contents length confirms the whole text reached it.
        if (!isExpectedFile(written) || written.st_dev != created.st_dev || written.st_ino != created.st_ino ||
            written.st_size != static_cast<::off_t>(contents.size())) {
            failUnsafe();
        }
        // Errors reported by close are treated as failures too.
        if (!file.close()) failUnsafe();
        RuntimeDirectories::synchronize(directory, expectedOwner);
    } catch (...) {
        // The original exception is dropped. The file is closed and unlinked, the directory is
        // flushed if possible, and the unsafe error is thrown.
        if (file.isOpen()) file.close();
        ::unlink(path.c_str());
        try {
            RuntimeDirectories::synchronize(directory, expectedOwner);
        } catch (...) {
        }
        failUnsafe();
    }
}

// URLs that are not file URLs, and unlink failures, are skipped. An empty list returns before
// front() is read. Only the first URL's directory is flushed.
void OneTimeBootstrapFiles::remove(const std::vector<URL>& urls, std::uint32_t expectedOwner) noexcept {
    bool removedAny = false;
    for (const auto& url : urls) {
        if (url.isFileURL() && ::unlink(url.path().c_str()) == 0) removedAny = true;
    }
    if (!removedAny) return;
    try {
        RuntimeDirectories::synchronize(URL::fileURL(directoryOf(urls.front().path())), expectedOwner);
    } catch (...) {
    }
}

// The list is built once, on the first call, and shared by every caller.
const std::vector<std::pair<std::string, std::string>>& OneTimeBootstrapFiles::namePatterns() {
    static const std::vector<std::pair<std::string, std::string>> patterns{
        {"runtime-token-", ".txt"},
        {"runtime-credentials-", ".json"},
    };
    return patterns;
}

std::size_t OneTimeBootstrapFiles::removeLeftovers(const URL& directory,
                                                   const std::vector<std::pair<std::string, std::string>>& patterns,
                                                   std::uint32_t expectedOwner) noexcept {
    std::size_t removed = 0;
    // A failed check or fstat throws into the empty catch, which returns the count reached so far.
    try {
        RuntimeDirectories::requireSecure(directory, false, expectedOwner, ownerOnlyDirectoryMode);
        FileDescriptor opened(::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened.isOpen()) return 0;
        const auto status = openedStatus(opened);
        if (!S_ISDIR(status.st_mode) || status.st_uid != expectedOwner) return 0;
        // The listing reads a descriptor of its own; the entries are examined relative to ours.
        FileDescriptor listed(::dup(opened.get()));
        if (!listed) return 0;
        DIR* entries = ::fdopendir(listed.get());
        if (entries == nullptr) return 0;
        listed.release();  // closedir closes it from here on
        // Names are gathered first and deleted only after the listing is closed, so entries are
        // never removed while readdir is still walking the directory.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(entries)) {
            if (isLeftoverName(entry->d_name, patterns)) names.emplace_back(entry->d_name);
        }
        ::closedir(entries);
        for (const auto& name : names) {
            struct ::stat file {};
            // AT_SYMLINK_NOFOLLOW examines the link itself, so a link fails the S_ISREG check and
            // is skipped.
            if (::fstatat(opened.get(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(file.st_mode) || file.st_uid != expectedOwner) continue;
            // unlinkat never follows: an entry swapped for a link meanwhile loses only the link.
            if (::unlinkat(opened.get(), name.c_str(), 0) == 0) ++removed;
        }
        // The directory is flushed only if something was deleted. The result of fsync does not
        // change the count.
        if (removed > 0) ::fsync(opened.get());
    } catch (...) {
    }
    return removed;
}

}  // namespace nz
