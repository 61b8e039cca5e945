/*
 * Implements CommercialOnboarding over a settings store, a keychain and a workspace validator.
 * loadSnapshot, configure and saveGitHubGrant all end by rechecking the access token through
 * isConfigured, which copies an item found only under the legacy service into the current one.
 * Collaborator exceptions are caught as std::exception and replaced by a CommercialOnboardingError
 * case; only the expiry recording and gitHubTokenExpiry swallow them.
 */
#include "Onboarding/CommercialOnboardingCoordinator.hpp"

#include <exception>
#include <vector>

#include "Onboarding/CommercialOnboardingError.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the string's bytes as they are, with no encoding conversion.
Bytes utf8Bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Trimmed token text; nothing when only white space and line breaks remain.
std::optional<std::string> trimmedToken(const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    auto trimmed = trimmingWhitespaceAndNewlines(*token);
    // A token like " \n" trims to nothing and reads as absent, so a blank entry is never stored.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// An item that exists but holds zero bytes counts as absent, under either service.
bool isPresent(const std::optional<Bytes>& item) { return item && !item->empty(); }

}  // namespace

CommercialOnboardingCoordinator::CommercialOnboardingCoordinator(Collaborators collaborators)
    : settingsStore_(std::move(collaborators.settingsStore)),
      keychain_(std::move(collaborators.keychain)),
      workspaceValidator_(std::move(collaborators.workspaceValidator)) {}

bool CommercialOnboardingCoordinator::isConfigured(CommercialCredential credential) {
    const auto current = keychainReference(credential);
    // A non-empty current item ends the check, so once copied, later calls never consult the
    // legacy service.
    if (isPresent(keychain_->data(current))) return true;
    const KeychainItemReference legacy{std::string(commercialCredentialLegacyKeychainService), current.account};
    const auto earlier = keychain_->data(legacy);
    if (!isPresent(earlier)) return false;
    // The earlier item stays where it is.
    keychain_->save(*earlier, current);
    return true;
}

std::optional<URL> CommercialOnboardingCoordinator::validatedRecordedWorkspace(const std::string& workspacePath) const {
    // A relative path would be taken from whatever the current directory happens to be.
    if (workspacePath.empty() || workspacePath.front() != '/') return std::nullopt;
    try {
        // Any validator error yields nullopt, so loadSnapshot reports an incomplete setup instead
        // of failing.
        return workspaceValidator_->validatedWorkspaceURL(URL::fileURL(workspacePath, true));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

CommercialOnboardingSnapshot CommercialOnboardingCoordinator::loadSnapshot() {
    std::optional<CommercialOnboardingSettings> settings;
    try {
        // No stored record leaves the snapshot at its defaults: no workspace, the default delivery
        // mode, updatesLocalMain true.
        settings = settingsStore_->load();
    } catch (const std::exception&) {
        throw CommercialOnboardingError::settingsReadFailed();
    }
    CommercialOnboardingSnapshot snapshot;
    if (settings) {
        snapshot.workspaceURL = validatedRecordedWorkspace(settings->workspacePath);
        snapshot.deliveryMode = settings->deliveryMode;
        snapshot.updatesLocalMain = settings->updatesLocalMain;
    }
    try {
        // Checked even without settings, so a token stored before any setup still shows as
        // configured.
        snapshot.credentials.githubTokenConfigured = isConfigured(CommercialCredential::githubToken);
    } catch (const std::exception&) {
        throw CommercialOnboardingError::credentialReadFailed();
    }
    return snapshot;
}

CommercialOnboardingSnapshot CommercialOnboardingCoordinator::configure(const CommercialSetupRequest& request) {
    URL workspaceURL = request.workspaceURL;
    try {
        // The validator's returned URL, not the request's, is what gets stored and reported.
        workspaceURL = workspaceValidator_->validatedWorkspaceURL(request.workspaceURL);
    } catch (const std::exception&) {
        throw CommercialOnboardingError::workspaceMustBeExistingDirectory();
    }

    // The token is written before the settings: if the settings save then fails, the new token
    // stays stored though the call throws.
    if (const auto token = trimmedToken(request.githubToken)) {
        try {
            keychain_->save(utf8Bytes(*token), keychainReference(CommercialCredential::githubToken));
        } catch (const std::exception&) {
            throw CommercialOnboardingError::credentialWriteFailed();
        }
    }

    CommercialOnboardingSettings settings;
    settings.schemaVersion = CommercialOnboardingSettings::currentSchemaVersion;
    settings.workspacePath = workspaceURL.path();
    settings.deliveryMode = request.deliveryMode;
    settings.updatesLocalMain = request.updatesLocalMain;
    try {
        settingsStore_->save(settings);
    } catch (const std::exception&) {
        throw CommercialOnboardingError::settingsWriteFailed();
    }

    CommercialOnboardingSnapshot snapshot;
    snapshot.workspaceURL = workspaceURL;
    snapshot.deliveryMode = request.deliveryMode;
    snapshot.updatesLocalMain = request.updatesLocalMain;
    try {
        snapshot.credentials.githubTokenConfigured = isConfigured(CommercialCredential::githubToken);
    } catch (const std::exception&) {
        throw CommercialOnboardingError::credentialReadFailed();
    }
    return snapshot;
}

CommercialCredentialConfiguration CommercialOnboardingCoordinator::saveGitHubToken(const std::string& token) {
    return saveGitHubGrant(token, std::nullopt, std::nullopt);
}

CommercialCredentialConfiguration CommercialOnboardingCoordinator::saveGitHubGrant(
    const std::string& token, const std::optional<std::string>& refreshToken, std::optional<Date> expiresAt) {
    const auto accessToken = trimmedToken(token);
    // A blank access token fails before anything is written, even when a refresh token is given.
    if (!accessToken) throw CommercialOnboardingError::credentialWriteFailed();
    try {
        // If the refresh token's save fails, the access token just saved stays in place while the
        // call throws.
        keychain_->save(utf8Bytes(*accessToken), keychainReference(CommercialCredential::githubToken));
        if (const auto refresh = trimmedToken(refreshToken)) {
            keychain_->save(utf8Bytes(*refresh), keychainReference(CommercialCredential::githubRefreshToken));
        }
    } catch (const std::exception&) {
        throw CommercialOnboardingError::credentialWriteFailed();
    }

    try {
        recordGitHubTokenExpiry(expiresAt);
    } catch (const std::exception&) {
        // The grant is stored; a missing expiry only means no early renewal.
    }

    try {
        // Read back from the keychain rather than assumed true.
        return CommercialCredentialConfiguration{isConfigured(CommercialCredential::githubToken)};
    } catch (const std::exception&) {
        throw CommercialOnboardingError::credentialReadFailed();
    }
}

void CommercialOnboardingCoordinator::recordGitHubTokenExpiry(std::optional<Date> expiresAt) {
    auto settings = settingsStore_->load();
    if (!settings) return;  // before the first setup no expiry is recorded
    // The file store's save refuses any other version.
    settings->schemaVersion = CommercialOnboardingSettings::currentSchemaVersion;
    // A nullopt expiry erases any earlier one.
    settings->githubTokenExpiresAt = expiresAt;
    settingsStore_->save(*settings);
}

std::optional<CommercialOnboardingCoordinator::Date> CommercialOnboardingCoordinator::gitHubTokenExpiry() {
    try {
        // An unreadable or corrupt record reads as no expiry, which the runtime controller takes
        // as no renewal due.
        const auto settings = settingsStore_->load();
        if (!settings) return std::nullopt;
        return settings->githubTokenExpiresAt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace nz
