#include "Onboarding/CommercialOnboardingSettingsStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Onboarding/CommercialOnboardingError.hpp"
#include "Storage/AppDirectories.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/SecureFile.hpp"
#include "Support/UUID.hpp"

namespace nz {

namespace {

[[noreturn]] void readFailed() { throw CommercialOnboardingError::settingsReadFailed(); }
[[noreturn]] void writeFailed() { throw CommercialOnboardingError::settingsWriteFailed(); }

// mkdir -p with 0700 for what it creates; directories that exist are left as they are.
bool createDirectories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& component : directory) {
        partial /= component;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

CommercialOnboardingSettings upgraded(CommercialOnboardingSettings settings) {
    switch (settings.schemaVersion) {
    case CommercialOnboardingSettings::currentSchemaVersion: return settings;
    case 1:
        // Version 1 knew no expiry; whatever such a file holds there is dropped.
        settings.schemaVersion = CommercialOnboardingSettings::currentSchemaVersion;
        settings.githubTokenExpiresAt.reset();
        return settings;
    default: readFailed();
    }
}

}  // namespace

FileCommercialOnboardingSettingsStore::FileCommercialOnboardingSettingsStore(const URL& applicationSupportDirectory)
    : settingsFileURL_(applicationSupportDirectory.appendingPathComponent(settingsDirectoryName, true)
                           .appendingPathComponent(settingsFileName)) {}

FileCommercialOnboardingSettingsStore FileCommercialOnboardingSettingsStore::system() {
    return FileCommercialOnboardingSettingsStore(AppDirectories::system().applicationSupportDirectory);
}

std::optional<CommercialOnboardingSettings> FileCommercialOnboardingSettingsStore::load() {
    const auto path = settingsFileURL_.path();
    // One descriptor for the checks and the read: no link followed, no wait on a FIFO, and the
    // size bound holds before anything is read.
    const auto read = readFileNoFollow(path, maxFileSize);
    switch (read.status) {
    case SecureFileRead::Status::ok: break;
    case SecureFileRead::Status::missing: return std::nullopt;
    case SecureFileRead::Status::symbolicLink: {
        // A link is never read through; only one that leads nowhere (missing target, or a
        // loop) counts as no file.
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) {
            return std::nullopt;
        }
        readFailed();
    }
    case SecureFileRead::Status::failed:
        if (read.errorNumber == ENOTDIR) return std::nullopt;  // a parent is not a directory
        readFailed();
    case SecureFileRead::Status::notRegularFile:
    case SecureFileRead::Status::tooLarge: readFailed();
    }

    CommercialOnboardingSettings settings;
    try {
        settings = nlohmann::json::parse(read.contents).get<CommercialOnboardingSettings>();
    } catch (const nlohmann::json::exception&) {
        readFailed();
    }
    return upgraded(std::move(settings));
}

void FileCommercialOnboardingSettingsStore::save(const CommercialOnboardingSettings& settings) {
    if (settings.schemaVersion != CommercialOnboardingSettings::currentSchemaVersion) writeFailed();

    std::string encoded;
    try {
        // Keys come out sorted; "/" is not escaped.
        encoded = nlohmann::json(settings).dump(2);
    } catch (const nlohmann::json::exception&) {
        writeFailed();  // a path that is not UTF-8 has no JSON form
    }

    const std::filesystem::path file = settingsFileURL_.path();
    const auto directory = file.parent_path();
    if (!createDirectories(directory)) writeFailed();
    const FileDescriptor directoryFD(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat directoryInfo {};
    if (!directoryFD.isOpen() || ::fstat(directoryFD.get(), &directoryInfo) != 0 || !S_ISDIR(directoryInfo.st_mode)) {
        writeFailed();
    }
    if (::fchmod(directoryFD.get(), 0700) != 0) writeFailed();

    const std::string temporaryName = std::string(".") + settingsFileName + "." + makeUUIDString() + ".tmp";
    const FileDescriptor temporary(
        ::openat(directoryFD.get(), temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temporary.isOpen()) writeFailed();
    const bool written =
        writeAll(temporary.get(), encoded) && ::fchmod(temporary.get(), 0600) == 0 && ::fsync(temporary.get()) == 0;
    if (!written || ::renameat(directoryFD.get(), temporaryName.c_str(), directoryFD.get(), settingsFileName) != 0) {
        ::unlinkat(directoryFD.get(), temporaryName.c_str(), 0);
        writeFailed();
    }
    // The new record is in place. Neither of these can undo that, so neither fails the save:
    // the mode was already set before the rename, and the directory sync only hastens the
    // rename's way to storage.
    (void)::fchmod(temporary.get(), 0600);
    (void)::fsync(directoryFD.get());
}

}  // namespace nz
