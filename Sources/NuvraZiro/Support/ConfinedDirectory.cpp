/*
 * Opens directories by a relative path that must stay beneath a root descriptor. Kernel resolution
 * asks openat2 to refuse escapes, symlinks and magic links in a single call. When the kernel lacks
 * openat2 or the lookup races a rename, the code falls back to walk, which opens one component at
 * a time with O_NOFOLLOW. makeDirectories reuses the walk to create missing components, calling a
 * hook before each mkdir. The free functions open one child, list a directory, and remove a tree
 * without following links.
 */
#include "Support/ConfinedDirectory.hpp"

#include <atomic>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Support/PlatformFileError.hpp"

namespace nz {

namespace {

// O_NOFOLLOW makes a component that is a symlink fail to open instead of being followed.
constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Set once openat2 is found missing (an old kernel, or a sandbox that filters it).
std::atomic<bool> kernelResolutionMissing{false};

// An empty path names the root itself. Otherwise every component must be non-empty and neither "."
// nor "..", so "/a", "a//b", "./a" and "a/" all throw EINVAL.
void requireConfined(std::string_view relative) {
    if (relative.empty()) return;
    std::size_t start = 0;
    // Uses <= so that a trailing slash yields a final empty component: for "a/", the second pass
    // has start 2 and size 2, finds the empty component and throws.
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const auto component = relative.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            throw PlatformFileError("open", std::string(relative), EINVAL);
        }
        start = end + 1;
    }
}

// A descriptor of the directory on success; otherwise none, with errno set.
FileDescriptor openResolvedBeneath(int root, std::string_view relative) {
    // The zeroed struct leaves mode at 0, which openat2 requires when O_CREAT is not set.
    struct open_how how {};
    how.flags = directoryFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path(relative);
    while (true) {
        // Retried only on EINTR; any other failure returns an empty descriptor with errno left for
        // the caller.
        const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
        if (errno != EINTR) return FileDescriptor();
    }
}

}  // namespace

ConfinedDirectory::ConfinedDirectory(const std::filesystem::path& root, Resolution resolution)
    : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), resolution_(resolution) {
    if (!root_) throw PlatformFileError("open", root.string(), errno);
}

FileDescriptor ConfinedDirectory::openDirectory(std::string_view relative) const {
    requireConfined(relative);
    if (resolution_ == Resolution::kernel && !kernelResolutionMissing.load(std::memory_order_relaxed)) {
        // An empty path is passed as "." so that the call returns a fresh descriptor of the root.
        auto opened = openResolvedBeneath(root_.get(), relative.empty() ? "." : relative);
        if (opened) return opened;
        // EAGAIN: a rename elsewhere raced the lookup; the walk settles it.
        if (errno == ENOSYS || errno == EPERM) {
            kernelResolutionMissing.store(true, std::memory_order_relaxed);
        } else if (errno != EAGAIN) {
            throw PlatformFileError("open", std::string(relative), errno);
        }
    }
    // A zero mode with no hook makes walk open only, never create.
    return walk(relative, 0, nullptr);
}

FileDescriptor ConfinedDirectory::makeDirectories(std::string_view relative, mode_t mode,
                                                  const std::function<void(std::string_view)>& beforeCreating) const {
    try {
        // An existing path still goes through kernel resolution. Only ENOENT falls through to the
        // creating walk; every other error propagates.
        return openDirectory(relative);
    } catch (const PlatformFileError& error) {
        if (error.errorNumber() != ENOENT) throw;
    }
    return walk(relative, mode, &beforeCreating);
}

FileDescriptor ConfinedDirectory::walk(std::string_view relative, mode_t mode,
                                       const std::function<void(std::string_view)>* beforeCreating) const {
    requireConfined(relative);
    // Starts from a fresh descriptor of the root, so root_ is never moved or closed by the walk.
    FileDescriptor current(::openat(root_.get(), ".", directoryFlags));
    if (!current) throw PlatformFileError("open", ".", errno);
    std::size_t start = 0;
    while (start < relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string component(relative.substr(start, end - start));
        FileDescriptor next(::openat(current.get(), component.c_str(), directoryFlags));
        // The hook receives the prefix up to and including the missing component: for "a/b/c" with
        // b missing, it gets "a/b".
        if (!next && errno == ENOENT && beforeCreating) {
            (*beforeCreating)(relative.substr(0, end));
            // EEXIST is tolerated when another creator got there first. The reopen uses
            // O_NOFOLLOW, so a link placed there is refused.
            if (::mkdirat(current.get(), component.c_str(), mode) != 0 && errno != EEXIST) {
                throw PlatformFileError("create directory", std::string(relative.substr(0, end)), errno);
            }
            next = FileDescriptor(::openat(current.get(), component.c_str(), directoryFlags));
        }
        if (!next) throw PlatformFileError("open", std::string(relative.substr(0, end)), errno);
        current = std::move(next);
        start = end + 1;
    }
    return current;
}

FileDescriptor openChildDirectory(int directory, std::string_view name) {
    // Accepts exactly one real name, so the result is always a direct child of directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        throw PlatformFileError("open", std::string(name), EINVAL);
    }
    const std::string component(name);
    FileDescriptor child(::openat(directory, component.c_str(), directoryFlags));
    if (!child) throw PlatformFileError("open", component, errno);
    return child;
}

std::vector<std::string> directoryNames(int directory) {
    // A descriptor of its own: reading moves the position of the descriptor it reads from.
    FileDescriptor listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) throw PlatformFileError("list", ".", errno);
    // Once fdopendir succeeds the stream owns the descriptor, so listing releases it and closedir
    // alone closes it. If fdopendir fails, listing still closes it.
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listing.get()), ::closedir);
    if (!stream) throw PlatformFileError("list", ".", errno);
    listing.release();
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure; resetting errno tells the two
        // apart.
        errno = 0;
        const auto* entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0) throw PlatformFileError("list", ".", errno);
            return names;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

void removeBeneath(int directory, const std::string& name) {
    // unlinkat refuses a real directory with EISDIR and removes a link to one as the link.
    if (::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) return;
    if (errno != EISDIR) throw PlatformFileError("remove", name, errno);
    // Another remover may have deleted the entry between the unlink and this open, so ENOENT
    // counts as done.
    FileDescriptor child(::openat(directory, name.c_str(), directoryFlags));
    if (!child) {
        if (errno == ENOENT) return;
        throw PlatformFileError("open", name, errno);
    }
    // Listed before anything is removed: removing while reading may skip names.
    for (const auto& grandchild : directoryNames(child.get())) removeBeneath(child.get(), grandchild);
    // The directory is removed only after it has been emptied; ENOENT again means someone else
    // finished first.
    if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw PlatformFileError("remove", name, errno);
    }
}

}  // namespace nz
