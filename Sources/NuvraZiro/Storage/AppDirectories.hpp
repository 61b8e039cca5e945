#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <sys/types.h>

#include "Platform/FileManager.hpp"
#include "Platform/StandardDirectories.hpp"
#include "Support/DescribedError.hpp"
#include "Support/URL.hpp"

namespace nz {

class AppDirectoriesError : public DescribedError {
public:
    enum class Case {
        applicationSupportUnavailable,
        cachesUnavailable,
        unsafeLegacyDirectory,
        legacyDirectoryMigrationFailed,
    };

    explicit AppDirectoriesError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }
    // These errors have no wording of their own: the generic text an error screen shows for
    // an error of this type and case.
    std::string description() const override;
    bool operator==(const AppDirectoriesError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// The application's per-user directories, "Nuvra Ziro" under Application Support and under
// Caches, and the runtime directories derived from them. Nothing here creates a directory.
struct AppDirectories {
    static constexpr const char* productDirectoryName = "Nuvra Ziro";
    static constexpr const char* legacyProductDirectoryName = "Calvenor Ziro";

    URL applicationSupportDirectory;
    URL cacheDirectory;

    bool operator==(const AppDirectories&) const = default;

    // Directory URLs computed on each read, without touching the file system.
    URL runtimeSupportDirectory() const;
    URL runtimeCodexHomeDirectory() const;
    URL runtimeWorkDirectory() const;
    URL webCacheDirectory() const;

    // The value for these roots with "Nuvra Ziro" appended; no file-system access.
    static AppDirectories rooted(const URL& applicationSupportRoot, const URL& cachesRoot);
    // rooted(), after moving "Calvenor Ziro" to "Nuvra Ziro" in the Application Support root and
    // then in the Caches root where the new directory does not exist yet and the old one is a
    // real directory of the user (fileManager.realUserID). Throws AppDirectoriesError; the Caches root is not examined
    // when the first root fails. Safe against concurrent callers: the move never replaces a
    // directory, and a caller that loses the race examines the winner's result.
    static AppDirectories rootedMigratingLegacy(const URL& applicationSupportRoot, const URL& cachesRoot,
                                                const FileManager& fileManager = FileManager::system());
    // rootedMigratingLegacy() on the user's Application Support and Caches folders.
    static AppDirectories system(const StandardDirectories& standardDirectories = StandardDirectories::system(),
                                 const FileManager& fileManager = FileManager::system());
};

}  // namespace nz

template <>
struct std::hash<nz::AppDirectoriesError> {
    std::size_t operator()(const nz::AppDirectoriesError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
