// The runtime's owner-only directories and its one-time bootstrap files. Every path is examined
// with lstat or opened with O_NOFOLLOW, and every decision is checked again on the open
// descriptor, so a symbolic link planted anywhere along the way is refused, never written through.
#include "Runtime/Container/AppleContainerRuntimeProviderFilesystem.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"
#include "Support/FileDescriptor.hpp"

namespace nz {

namespace {

constexpr ::mode_t ownerOnlyDirectoryMode = 0700;
constexpr ::mode_t ownerOnlyFileMode = 0600;

[[noreturn]] void failUnsafe() { throw AppleContainerRuntimeFilesystemError::unsafe(); }

struct ::stat statusOf(int descriptor) {
    struct ::stat status {};
    if (::fstat(descriptor, &status) != 0) failUnsafe();
    return status;
}

bool sameEntry(const struct ::stat& first, const struct ::stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool ownedBy(const struct ::stat& status, std::optional<std::uint32_t> owner) {
    return !owner || status.st_uid == *owner;
}

std::string absolutePath(const URL& url) {
    if (!url.isFileURL()) failUnsafe();
    std::string path = url.path();
    if (!path.starts_with("/")) failUnsafe();
    return path;
}

std::string parentPath(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

void requireSecureDirectoryAtPath(const std::string& path, bool createIfMissing,
                                  std::optional<std::uint32_t> expectedOwner,
                                  std::optional<std::uint16_t> enforcedMode) {
    struct ::stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno != ENOENT || !createIfMissing) failUnsafe();
        if (::mkdir(path.c_str(), ownerOnlyDirectoryMode) != 0) failUnsafe();
        if (::lstat(path.c_str(), &entry) != 0) failUnsafe();
    }
    if (!S_ISDIR(entry.st_mode) || !ownedBy(entry, expectedOwner)) failUnsafe();

    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.isOpen()) failUnsafe();
    const auto opened = statusOf(directory.get());
    if (!S_ISDIR(opened.st_mode) || !sameEntry(opened, entry) || !ownedBy(opened, expectedOwner)) failUnsafe();
    if (!enforcedMode) return;

    if (::fchmod(directory.get(), *enforcedMode) != 0) failUnsafe();
    const auto changed = statusOf(directory.get());
    if (!S_ISDIR(changed.st_mode) || !sameEntry(changed, entry) || !ownedBy(changed, expectedOwner) ||
        (changed.st_mode & 07777) != *enforcedMode) {
        failUnsafe();
    }
}

// Pieces of a relative path split at "/", empty pieces kept.
std::vector<std::string> pathPieces(const std::string& relative) {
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
    return inner.starts_with(outerWithSlash) && inner.size() > outerWithSlash.size();
}

std::string withTrailingSlash(std::string path) {
    if (!path.ends_with("/")) path += "/";
    return path;
}

std::string resolvedStandardizedPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) failUnsafe();
    return URL::fileURL(resolved).standardized().path();
}

bool isSafeBootstrapIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > 64) return false;
    for (const char character : identifier) {
        if (!((character >= '0' && character <= '9') || (character >= 'a' && character <= 'z'))) return false;
    }
    return true;
}

}  // namespace

std::string AppleContainerRuntimeFilesystemError::description() const {
    return "The operation couldn’t be completed. (NuvraZiro.AppleContainerRuntimeFilesystemError error 0.)";
}

void AppleContainerRuntimeProvider::requireSecureDirectory(const URL& url, bool createIfMissing,
                                                           std::optional<std::uint32_t> expectedOwner,
                                                           std::optional<std::uint16_t> enforcedMode) {
    requireSecureDirectoryAtPath(absolutePath(url), createIfMissing, expectedOwner, enforcedMode);
}

void AppleContainerRuntimeProvider::prepareRuntimeDirectoryTree(const URL& runtimeSupportDirectory,
                                                                const URL& stateDirectory,
                                                                std::uint32_t expectedOwner) {
    const URL support = runtimeSupportDirectory.standardized();
    const URL prepared = stateDirectory.standardized();
    if (!support.isFileURL() || !prepared.isFileURL()) failUnsafe();
    const std::string supportPath = absolutePath(support);
    const std::string preparedPath = absolutePath(prepared);
    // The file-system root as support directory would contain everything and have its mode
    // changed through its parent, itself.
    if (supportPath == "/") failUnsafe();
    const std::string supportPrefix = withTrailingSlash(supportPath);
    if (!liesStrictlyInside(preparedPath, supportPrefix)) failUnsafe();

    const auto pieces = pathPieces(preparedPath.substr(supportPrefix.size()));
    for (const auto& piece : pieces) {
        if (piece.empty() || piece == "." || piece == "..") failUnsafe();
    }

    requireSecureDirectoryAtPath(parentPath(supportPath), false, expectedOwner, ownerOnlyDirectoryMode);
    requireSecureDirectoryAtPath(supportPath, true, expectedOwner, ownerOnlyDirectoryMode);
    std::string reached = supportPath;
    for (const auto& piece : pieces) {
        reached += "/" + piece;
        requireSecureDirectoryAtPath(reached, true, expectedOwner, ownerOnlyDirectoryMode);
    }

    const std::string resolvedSupport = resolvedStandardizedPath(supportPath);
    const std::string resolvedPrepared = resolvedStandardizedPath(preparedPath);
    if (resolvedSupport == "/" || !liesStrictlyInside(resolvedPrepared, withTrailingSlash(resolvedSupport))) {
        failUnsafe();
    }
    requireSecureDirectoryAtPath(supportPath, false, expectedOwner, ownerOnlyDirectoryMode);
    requireSecureDirectoryAtPath(preparedPath, false, expectedOwner, ownerOnlyDirectoryMode);
}

void AppleContainerRuntimeProvider::createOneTimeBootstrapFile(const URL& url, std::string_view contents,
                                                               std::uint32_t expectedOwner) {
    const std::string path = absolutePath(url);
    const std::string directoryPath = parentPath(path);
    requireSecureDirectoryAtPath(directoryPath, false, expectedOwner, ownerOnlyDirectoryMode);

    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ownerOnlyFileMode));
    // Whatever already stood at the path (a file, a link) is left alone.
    if (!file.isOpen()) failUnsafe();

    const auto isExpectedFile = [&](const struct ::stat& status) {
        return S_ISREG(status.st_mode) && status.st_uid == expectedOwner && status.st_nlink == 1 &&
               (status.st_mode & 07777) == ownerOnlyFileMode;
    };
    try {
        if (::fchmod(file.get(), ownerOnlyFileMode) != 0) failUnsafe();
        const auto created = statusOf(file.get());
        if (!isExpectedFile(created)) failUnsafe();
        if (!writeAll(file.get(), contents)) failUnsafe();
        if (::fsync(file.get()) != 0) failUnsafe();
        const auto written = statusOf(file.get());
        if (!isExpectedFile(written) || !sameEntry(written, created) ||
            written.st_size != static_cast<::off_t>(contents.size())) {
            failUnsafe();
        }
        if (!file.close()) failUnsafe();
        synchronizeDirectory(URL::fileURL(directoryPath), expectedOwner);
    } catch (...) {
        if (file.isOpen()) file.close();
        ::unlink(path.c_str());
        try {
            synchronizeDirectory(URL::fileURL(directoryPath), expectedOwner);
        } catch (...) {
        }
        failUnsafe();
    }
}

void AppleContainerRuntimeProvider::removeBootstrapFiles(const std::vector<URL>& urls,
                                                         std::uint32_t expectedOwner) noexcept {
    bool removedAny = false;
    for (const auto& url : urls) {
        if (url.isFileURL() && ::unlink(url.path().c_str()) == 0) removedAny = true;
    }
    if (!removedAny) return;
    try {
        synchronizeDirectory(URL::fileURL(parentPath(urls.front().path())), expectedOwner);
    } catch (...) {
    }
}

const std::vector<std::pair<std::string, std::string>>& AppleContainerRuntimeProvider::bootstrapFileNamePatterns() {
    static const std::vector<std::pair<std::string, std::string>> patterns{
        {"runtime-token-", ".txt"},
        {"runtime-credentials-", ".json"},
    };
    return patterns;
}

std::size_t AppleContainerRuntimeProvider::removeLeftoverBootstrapFiles(
    const URL& directory, const std::vector<std::pair<std::string, std::string>>& namePatterns,
    std::uint32_t expectedOwner) noexcept {
    const auto isLeftoverName = [&](std::string_view name) {
        for (const auto& [prefix, suffix] : namePatterns) {
            if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
                isSafeBootstrapIdentifier(
                    std::string(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())))) {
                return true;
            }
        }
        return false;
    };
    std::size_t removed = 0;
    try {
        const std::string path = absolutePath(directory);
        requireSecureDirectoryAtPath(path, false, expectedOwner, ownerOnlyDirectoryMode);
        FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened.isOpen()) return 0;
        const auto status = statusOf(opened.get());
        if (!S_ISDIR(status.st_mode) || status.st_uid != expectedOwner) return 0;
        // The listing reads a descriptor of its own; the entries are examined relative to ours.
        FileDescriptor listed(::dup(opened.get()));
        if (!listed) return 0;
        DIR* entries = ::fdopendir(listed.get());
        if (entries == nullptr) return 0;
        listed.release();  // closedir closes it from here on
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(entries)) {
            if (isLeftoverName(entry->d_name)) names.emplace_back(entry->d_name);
        }
        ::closedir(entries);
        for (const auto& name : names) {
            struct ::stat file {};
            if (::fstatat(opened.get(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(file.st_mode) || file.st_uid != expectedOwner) continue;
            // unlinkat never follows: an entry swapped for a link meanwhile loses only the link.
            if (::unlinkat(opened.get(), name.c_str(), 0) == 0) ++removed;
        }
        if (removed > 0) ::fsync(opened.get());
    } catch (...) {
    }
    return removed;
}

void AppleContainerRuntimeProvider::synchronizeDirectory(const URL& url, std::uint32_t expectedOwner) {
    const std::string path = absolutePath(url);
    requireSecureDirectoryAtPath(path, false, expectedOwner, ownerOnlyDirectoryMode);
    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.isOpen()) failUnsafe();
    const auto status = statusOf(directory.get());
    if (!S_ISDIR(status.st_mode) || status.st_uid != expectedOwner ||
        (status.st_mode & 07777) != ownerOnlyDirectoryMode) {
        failUnsafe();
    }
    if (::fsync(directory.get()) != 0) failUnsafe();
    if (!directory.close()) failUnsafe();
}

std::string AppleContainerRuntimeProvider::credentialFileContents(
    const std::map<std::string, std::string>& environment) {
    std::string encoded;
    try {
        // std::map keeps the keys in byte order, which is the sorted order for these ASCII keys.
        encoded = nlohmann::json(environment).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        throw AppleContainerRuntimeError::invalidConfiguration("runtime credentials could not be encoded");
    }
    // A "/" only ever stands for itself in this output, so escaping it is a plain replacement.
    std::string escaped;
    escaped.reserve(encoded.size());
    for (const char character : encoded) {
        if (character == '/') escaped += '\\';
        escaped += character;
    }
    return escaped;
}

void AppleContainerRuntimeProvider::prepareDirectories() {
    try {
        requireSecureDirectory(configuration_.workspaceDirectory.standardized(), false, std::nullopt, std::nullopt);
        for (const URL* directory :
             {&configuration_.stateDirectory, &configuration_.codexHomeDirectory, &configuration_.workDirectory}) {
            prepareRuntimeDirectoryTree(runtimeSupportDirectory_, *directory, runtimeUserID_);
        }
        AppleContainerRuntimeValidation::requireMutuallyDisjointMountPaths(configuration_, true);
    } catch (const std::exception&) {
        throw AppleContainerRuntimeError::invalidConfiguration("runtime directories are unsafe");
    }
}

AppleContainerBootstrapMaterial AppleContainerRuntimeProvider::prepareBootstrapMaterial(
    const RuntimeAuthorization& authorization) {
    const std::string identifier = bootstrapIdentifierFactory_();
    if (!isSafeBootstrapIdentifier(identifier)) {
        throw AppleContainerRuntimeError::invalidConfiguration("bootstrap identifier is unsafe");
    }
    const URL stateDirectory = configuration_.stateDirectory.standardized();
    AppleContainerBootstrapMaterial material{
        stateDirectory.appendingPathComponent("runtime-token-" + identifier + ".txt"),
        stateDirectory.appendingPathComponent("runtime-credentials-" + identifier + ".json"),
    };
    const std::string credentials = credentialFileContents(configuration_.environment);

    const auto unavailable = [] {
        return AppleContainerRuntimeError::invalidConfiguration("runtime bootstrap material could not be created");
    };
    try {
        createOneTimeBootstrapFile(material.tokenFileURL, authorization.token() + "\n", runtimeUserID_);
    } catch (const AppleContainerRuntimeFilesystemError&) {
        throw unavailable();
    }
    try {
        createOneTimeBootstrapFile(material.credentialFileURL, credentials, runtimeUserID_);
    } catch (const AppleContainerRuntimeFilesystemError&) {
        removeBootstrapFiles({material.tokenFileURL}, runtimeUserID_);
        throw unavailable();
    }
    return material;
}

void AppleContainerRuntimeProvider::removeBootstrapFiles(const AppleContainerBootstrapMaterial& material) const noexcept {
    removeBootstrapFiles({material.tokenFileURL, material.credentialFileURL}, runtimeUserID_);
}

}  // namespace nz
