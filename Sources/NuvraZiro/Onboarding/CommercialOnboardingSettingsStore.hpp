#pragma once

#include <optional>

#include "Onboarding/CommercialOnboardingSettings.hpp"
#include "Support/URL.hpp"

namespace nz {

// Where the setup record is kept. Both calls block (file or other I/O): keep them off the GTK
// main thread.
class CommercialOnboardingSettingsStore {
public:
    virtual ~CommercialOnboardingSettingsStore() = default;
    // The stored record, or nothing when none is stored.
    virtual std::optional<CommercialOnboardingSettings> load() = 0;
    virtual void save(const CommercialOnboardingSettings& settings) = 0;
};

// The record as a JSON file, "<Application Support>/Onboarding/commercial-settings.json".
//
// Reading accepts only a regular file, never through a symbolic link at the file, of at most
// maxFileSize bytes and of schema version 1 (upgraded in memory) or 2. Writing replaces the file
// atomically: a fresh owner-only temporary file in the same directory, synchronised, renamed
// over the target, then the directory synchronised; a reader sees the old or the new record,
// whole. The directory is 0700 and must not be a symbolic link; the file is 0600.
// Failures are CommercialOnboardingError::settingsReadFailed / settingsWriteFailed.
class FileCommercialOnboardingSettingsStore final : public CommercialOnboardingSettingsStore {
public:
    static constexpr const char* settingsDirectoryName = "Onboarding";
    static constexpr const char* settingsFileName = "commercial-settings.json";
    static constexpr std::size_t maxFileSize = 65536;

    // Touches nothing on disk.
    explicit FileCommercialOnboardingSettingsStore(const URL& applicationSupportDirectory);
    // The app's own Application Support directory (AppDirectories::system(), whose errors pass
    // through unchanged).
    static FileCommercialOnboardingSettingsStore system();

    const URL& settingsFileURL() const { return settingsFileURL_; }

    std::optional<CommercialOnboardingSettings> load() override;
    void save(const CommercialOnboardingSettings& settings) override;

private:
    URL settingsFileURL_;
};

}  // namespace nz
