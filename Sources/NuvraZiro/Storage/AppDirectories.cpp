/*
 * Computes the app's directory URLs and, through system() or rootedMigratingLegacy(), renames the
 * legacy product folder to the new name in the Application Support root and in the Caches root.
 * Migration inspects both paths with lstat, so links are never followed, and accepts only a real
 * directory owned by the real user. The move never replaces an existing entry, so concurrent
 * processes race with one winner, and the losers loop back to inspect the result. Errors carry
 * only a case, which description() turns into generic text.
 */
#include "Storage/AppDirectories.hpp"

#include <cerrno>
#include <optional>

#include <sys/stat.h>

namespace nz {

namespace {

// A lost race is retried by examining again; the winner's result is there by then, so a
// second round settles it. The bound only guards against a file system that keeps changing.
constexpr int migrationAttempts = 4;

// lstat: nothing when the path does not exist (a dangling link exists); throws for any other
// failure.
std::optional<struct stat> statusOf(const std::string& path) {
    // With lstat, a link at either path is examined as the link itself; a link is never S_ISDIR,
    // so it fails isUserDirectory and is refused as unsafe.
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return status;
    if (errno == ENOENT) return std::nullopt;
    throw AppDirectoriesError(AppDirectoriesError::Case::legacyDirectoryMigrationFailed);
}

bool isUserDirectory(const struct stat& status, uid_t realUserID) {
    return S_ISDIR(status.st_mode) && status.st_uid == realUserID;
}

void migrateLegacyDirectory(const URL& root, const FileManager& fileManager) {
    const std::string newPath = root.appendingPathComponent(AppDirectories::productDirectoryName, true).path();
    const std::string legacyPath = root.appendingPathComponent(AppDirectories::legacyProductDirectoryName, true).path();

    for (int attempt = 0; attempt < migrationAttempts; ++attempt) {
        // The new directory already exists: migration is done or never needed. A non-directory, or
        // an entry owned by someone else, is refused rather than used.
        if (const auto newStatus = statusOf(newPath)) {
            if (!isUserDirectory(*newStatus, fileManager.realUserID))
                throw AppDirectoriesError(AppDirectoriesError::Case::unsafeLegacyDirectory);
            return;
        }
        const auto legacyStatus = statusOf(legacyPath);
        // Neither name exists, as on a fresh install: there is nothing to move.
        if (!legacyStatus) return;
        if (!isUserDirectory(*legacyStatus, fileManager.realUserID))
            throw AppDirectoriesError(AppDirectoriesError::Case::unsafeLegacyDirectory);

        // Returns an errno value, with 0 meaning the move succeeded.
        const int error = fileManager.moveItemWithoutReplacing(legacyPath, newPath);
        if (error == 0) return;
        // Another process created the new directory or moved the old one first: look again.
        if (error == EEXIST || error == ENOTEMPTY || error == ENOENT) continue;
        throw AppDirectoriesError(AppDirectoriesError::Case::legacyDirectoryMigrationFailed);
    }
    // All four rounds ended in a lost race.
    throw AppDirectoriesError(AppDirectoriesError::Case::legacyDirectoryMigrationFailed);
}

}  // namespace

std::string AppDirectoriesError::description() const {
    // For example, unsafeLegacyDirectory is the third case and gives "... error 2.)".
    return "The operation couldn’t be completed. (NuvraZiro.AppDirectoriesError error " +
           std::to_string(static_cast<int>(case_)) + ".)";
}

URL AppDirectories::runtimeSupportDirectory() const {
    return applicationSupportDirectory.appendingPathComponent("Runtime", true);
}

URL AppDirectories::runtimeCodexHomeDirectory() const {
    return runtimeSupportDirectory().appendingPathComponent("CodexHome", true);
}

URL AppDirectories::runtimeWorkDirectory() const {
    return runtimeSupportDirectory().appendingPathComponent("Work", true);
}

URL AppDirectories::webCacheDirectory() const { return cacheDirectory.appendingPathComponent("Web", true); }

AppDirectories AppDirectories::rooted(const URL& applicationSupportRoot, const URL& cachesRoot) {
    return AppDirectories{applicationSupportRoot.appendingPathComponent(productDirectoryName, true),
                          cachesRoot.appendingPathComponent(productDirectoryName, true)};
}

AppDirectories AppDirectories::rootedMigratingLegacy(const URL& applicationSupportRoot, const URL& cachesRoot,
                                                     const FileManager& fileManager) {
    // The URLs are computed first without any file access. Migration still finishes before return,
    // so callers only ever see the migrated folder.
    auto directories = rooted(applicationSupportRoot, cachesRoot);
    // Application Support comes first; a throw from it skips the Caches root entirely.
    migrateLegacyDirectory(applicationSupportRoot, fileManager);
    migrateLegacyDirectory(cachesRoot, fileManager);
    return directories;
}

AppDirectories AppDirectories::system(const StandardDirectories& standardDirectories, const FileManager& fileManager) {
    const auto applicationSupportRoot = standardDirectories.applicationSupportDirectory();
    // A missing root throws before anything is migrated.
    if (!applicationSupportRoot) throw AppDirectoriesError(AppDirectoriesError::Case::applicationSupportUnavailable);
    const auto cachesRoot = standardDirectories.cachesDirectory();
    if (!cachesRoot) throw AppDirectoriesError(AppDirectoriesError::Case::cachesUnavailable);
    return rootedMigratingLegacy(*applicationSupportRoot, *cachesRoot, fileManager);
}

}  // namespace nz
