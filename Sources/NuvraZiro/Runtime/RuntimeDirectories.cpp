// Every path is examined with lstat or opened with O_NOFOLLOW, and every decision is checked
// again on the open descriptor, so a symbolic link planted anywhere along the way is refused,
// never written through.
#include "Runtime/RuntimeDirectories.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/RuntimeFilesystemError.hpp"
#include "Support/FileDescriptor.hpp"

namespace nz {

namespace {

// The mode given to every directory created here and enforced by prepareTree and synchronize:
// read, write and search for the owner only, nothing for group or others.
constexpr ::mode_t ownerOnlyDirectoryMode = 0700;

// Every failed check or system call in this file ends in this one error, which carries no errno
// and no path.
[[noreturn]] void failUnsafe() { throw RuntimeFilesystemError::unsafe(); }

// Reads the status through an open descriptor, so the checks apply to the entry actually opened
// and not to whatever the path names by then.
struct ::stat statusOf(int descriptor) {
    struct ::stat status {};
    if (::fstat(descriptor, &status) != 0) failUnsafe();
    return status;
}

// Device and inode together identify an entry, so a match proves the descriptor opened is the
// directory lstat examined and not one swapped in between.
bool sameEntry(const struct ::stat& first, const struct ::stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Without an expected owner, any owner passes.
bool ownedBy(const struct ::stat& status, std::optional<std::uint32_t> owner) {
    return !owner || status.st_uid == *owner;
}

// Only absolute file URLs pass, since a relative path would be resolved against the current
// directory.
std::string absolutePath(const URL& url) {
    if (!url.isFileURL()) failUnsafe();
    std::string path = url.path();
    if (!path.starts_with("/")) failUnsafe();
    return path;
}

// Everything before the last "/": "/a/b" gives "/a", while "/a" and a path with no "/" both give
// "/".
std::string parentPath(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Examines the path without following links, creates it when missing and asked to, then opens it
// with O_NOFOLLOW and repeats every check on the descriptor; only then is the mode set through
// that descriptor and checked once more.
void requireSecureAtPath(const std::string& path, bool createIfMissing, std::optional<std::uint32_t> expectedOwner,
                         std::optional<std::uint16_t> enforcedMode) {
    struct ::stat entry {};
    // lstat describes a final symbolic link itself, so a link to a directory fails the S_ISDIR
    // test below.
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno != ENOENT || !createIfMissing) failUnsafe();
        // If another process creates the entry between lstat and mkdir, mkdir fails with EEXIST
        // and so does the call. The umask can narrow this mode; an exact mode comes only from
        // enforcedMode.
        if (::mkdir(path.c_str(), ownerOnlyDirectoryMode) != 0) failUnsafe();
        if (::lstat(path.c_str(), &entry) != 0) failUnsafe();
    }
    if (!S_ISDIR(entry.st_mode) || !ownedBy(entry, expectedOwner)) failUnsafe();

    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.isOpen()) failUnsafe();
    const auto opened = statusOf(directory.get());
    // The path may have been replaced between lstat and open; the inode comparison refuses a
    // different directory.
    if (!S_ISDIR(opened.st_mode) || !sameEntry(opened, entry) || !ownedBy(opened, expectedOwner)) failUnsafe();
    if (!enforcedMode) return;

    // fchmod on the descriptor changes the directory already checked, never whatever the path
    // names now.
    if (::fchmod(directory.get(), *enforcedMode) != 0) failUnsafe();
    const auto changed = statusOf(directory.get());
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so any extra bit also
    // fails the comparison with the enforced mode.
    if (!S_ISDIR(changed.st_mode) || !sameEntry(changed, entry) || !ownedBy(changed, expectedOwner) ||
        (changed.st_mode & 07777) != *enforcedMode) {
        failUnsafe();
    }
}

// Pieces of a relative path split at "/", empty pieces kept.
std::vector<std::string> pathPieces(const std::string& relative) {
    // Example: "a//b" gives "a", "", "b", and "a/" gives "a", "". prepareTree refuses such empty
    // pieces.
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    while (true) {
        const auto slash = relative.find('/', start);
        pieces.push_back(relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return pieces;
}

// The support directory with a "/" appended, and the prepared directory, when the latter lies
// strictly inside the former.
bool liesStrictlyInside(const std::string& inner, const std::string& outerWithSlash) {
    // Example with outer "/s/": "/s/p" passes, "/s/" fails on length and "/sx/p" fails on the
    // prefix. The trailing slash keeps "/sx" from counting as inside "/s".
    return inner.starts_with(outerWithSlash) && inner.size() > outerWithSlash.size();
}

std::string withTrailingSlash(std::string path) {
    // "/" stays "/", so the root never becomes "//".
    if (!path.ends_with("/")) path += "/";
    return path;
}

std::string resolvedStandardizedPath(const std::string& path) {
    char resolved[PATH_MAX];
    // realpath follows every link and fails when any component is missing, so this runs only after
    // the tree exists.
    if (::realpath(path.c_str(), resolved) == nullptr) failUnsafe();
    return URL::fileURL(resolved).standardized().path();
}

}  // namespace

void RuntimeDirectories::requireSecure(const URL& url, bool createIfMissing, std::optional<std::uint32_t> expectedOwner,
                                       std::optional<std::uint16_t> enforcedMode) {
    requireSecureAtPath(absolutePath(url), createIfMissing, expectedOwner, enforcedMode);
}

// Order matters: every check is lexical first, then each level is secured from the parent down
// before anything is created inside it, then links are resolved and containment is checked again.
void RuntimeDirectories::prepareTree(const URL& runtimeSupportDirectory, const URL& preparedDirectory,
                                     std::uint32_t expectedOwner) {
    const URL support = runtimeSupportDirectory.standardized();
    const URL prepared = preparedDirectory.standardized();
    if (!support.isFileURL() || !prepared.isFileURL()) failUnsafe();
    const std::string supportPath = absolutePath(support);
    const std::string preparedPath = absolutePath(prepared);
    // The file-system root as support directory would contain everything and have its mode
    // changed through its parent, itself.
    if (supportPath == "/") failUnsafe();
    const std::string supportPrefix = withTrailingSlash(supportPath);
    if (!liesStrictlyInside(preparedPath, supportPrefix)) failUnsafe();

    // Example: support "/s" and prepared "/s/a/b" give the pieces "a" and "b".
    const auto pieces = pathPieces(preparedPath.substr(supportPrefix.size()));
    for (const auto& piece : pieces) {
        // An empty piece comes from a doubled or trailing "/", and "." or ".." would leave the
        // walk below; each is refused before anything is created.
        if (piece.empty() || piece == "." || piece == "..") failUnsafe();
    }

    // The parent must already exist and is not created. It is secured before the support directory
    // is created inside it.
    requireSecureAtPath(parentPath(supportPath), false, expectedOwner, ownerOnlyDirectoryMode);
    requireSecureAtPath(supportPath, true, expectedOwner, ownerOnlyDirectoryMode);
    std::string reached = supportPath;
    // Descends one level at a time, so each directory is created only inside a parent just
    // secured.
    for (const auto& piece : pieces) {
        reached += "/" + piece;
        requireSecureAtPath(reached, true, expectedOwner, ownerOnlyDirectoryMode);
    }

    // The walk above only refused links at each level it reached. Resolving the whole path,
    // including the components above the parent, catches a link higher up that leads out of the
    // support directory.
    const std::string resolvedSupport = resolvedStandardizedPath(supportPath);
    const std::string resolvedPrepared = resolvedStandardizedPath(preparedPath);
    if (resolvedSupport == "/" || !liesStrictlyInside(resolvedPrepared, withTrailingSlash(resolvedSupport))) {
        failUnsafe();
    }
    // Both ends are checked once more after resolving, without creating anything.
    requireSecureAtPath(supportPath, false, expectedOwner, ownerOnlyDirectoryMode);
    requireSecureAtPath(preparedPath, false, expectedOwner, ownerOnlyDirectoryMode);
}

void RuntimeDirectories::synchronize(const URL& url, std::uint32_t expectedOwner) {
    const std::string path = absolutePath(url);
    // The full check refuses a missing directory here rather than creating one. The directory is
    // then opened again to be flushed.
    requireSecureAtPath(path, false, expectedOwner, ownerOnlyDirectoryMode);
    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.isOpen()) failUnsafe();
    const auto status = statusOf(directory.get());
    // On the descriptor that will be flushed, the owner and the exact 0700 mode are checked again.
    if (!S_ISDIR(status.st_mode) || status.st_uid != expectedOwner ||
        (status.st_mode & 07777) != ownerOnlyDirectoryMode) {
        failUnsafe();
    }
    // fsync on the directory makes its entries durable, not the contents of the files in it.
    if (::fsync(directory.get()) != 0) failUnsafe();
    // A failed close counts as a failure just like a failed flush.
    if (!directory.close()) failUnsafe();
}

}  // namespace nz
