/*
 * Turns the stored setup into a container runtime provider. system wires the real collaborators:
 * the onboarding coordinator and controller sharing one keychain client, an image installer built
 * from the bundle's ContainerRuntime resources, and the app's runtime directories. prepareRuntime
 * loads the snapshot, reads the GitHub token into an environment map, installs the image and
 * passes a fixed configuration to the provider factory. A token near its recorded expiry is first
 * renewed with the stored refresh token, and the outcome of saving the new grant is kept under a
 * mutex.
 */
#include "Onboarding/CommercialRuntimeController.hpp"

#include <exception>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Onboarding/GitWorkspaceValidator.hpp"
#include "Runtime/Container/Installer/AppleContainerImageInstaller.hpp"
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "Onboarding/CommercialRuntimePreparationError.hpp"
#include "Storage/AppDirectories.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

// Every output character is one ASCII byte, so this caps both bytes and characters.
constexpr std::size_t maximumIdentifierLength = 48;

bool isIdentifierCharacter(UChar32 scalar) {
    return (scalar >= '0' && scalar <= '9') || (scalar >= 'a' && scalar <= 'z') || scalar == '-';
}

}  // namespace

// The client ID is looked up on each call; a bundle without the key gives nullopt and renewal is
// skipped.
CommercialRuntimeController::GitHubRenewal CommercialRuntimeController::GitHubRenewal::system() {
    return GitHubRenewal{
        [] { return Bundle::main().string("NuvraZiroGitHubClientID"); },
        [](const std::string& clientID) { return GitHubDeviceAuthorization(clientID); },
        [] { return Clock::now(); },
    };
}

CommercialRuntimeController::CommercialRuntimeController(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {}

std::shared_ptr<CommercialRuntimeController> CommercialRuntimeController::system(
    const Bundle& bundle, const URL& containerCLIURL, const StandardDirectories& standardDirectories) {
    const auto directories = AppDirectories::system(standardDirectories);

    // Shared with the controller, so the runtime reads the same items the coordinator writes.
    auto keychain = std::make_shared<SystemKeychainClient>();
    auto onboarding = std::make_shared<CommercialOnboardingCoordinator>(CommercialOnboardingCoordinator::Collaborators{
        .settingsStore =
            std::make_shared<FileCommercialOnboardingSettingsStore>(directories.applicationSupportDirectory),
        .keychain = keychain,
        .workspaceValidator = std::make_shared<FileSystemGitWorkspaceValidator>(),
    });

    const auto resources = bundle.resourceURL();
    // Fails before an installer is made when the bundle has no resource directory.
    if (!resources) throw CommercialRuntimePreparationError::bundledRuntimeUnavailable();
    const auto buildContext = resources->appendingPathComponent("ContainerRuntime", true);
    auto installer = std::make_shared<AppleContainerImageInstaller>(containerCLIURL, buildContext,
                                                                    installationIdentifierForBundle(bundle));

    return std::make_shared<CommercialRuntimeController>(Collaborators{
        .onboarding = std::move(onboarding),
        .keychain = std::move(keychain),
        .imageInstaller = std::move(installer),
        .containerCLIURL = containerCLIURL,
        .runtimeStateDirectory = directories.runtimeSupportDirectory().appendingPathComponent("State", true),
        .codexHomeDirectory = directories.runtimeCodexHomeDirectory(),
        .runtimeWorkDirectory = directories.runtimeWorkDirectory(),
        .providerFactory = defaultProviderFactory(standardDirectories),
    });
}

CommercialRuntimeController::ProviderFactory CommercialRuntimeController::defaultProviderFactory(
    const StandardDirectories& standardDirectories) {
    // standardDirectories is captured by copy, so the factory does not depend on the caller's
    // object.
    return [standardDirectories](const AppleContainerRuntimeConfiguration& configuration) {
        return std::shared_ptr<RuntimeProvider>(
            AppleContainerRuntimeProvider::system(configuration, standardDirectories));
    };
}

// --- Installation identifier

std::string CommercialRuntimeController::sanitizedIdentifier(std::string_view text) {
    // Lower-casing is Unicode's full mapping: "K" (Kelvin sign) becomes "k", "İ" becomes "i"
    // and a combining dot, which counts as a character of its own.
    auto lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    lowered.toLower(icu::Locale::getRoot());
    std::string sanitized;
    // Walks code points, not UTF-16 units: "Ab_1" lowers to "ab_1" and becomes "ab-1"; any other
    // code point, non-ASCII included, becomes one hyphen, and the loop stops at 48 bytes.
    for (int32_t index = 0; index < lowered.length() && sanitized.size() < maximumIdentifierLength;) {
        const UChar32 scalar = lowered.char32At(index);
        sanitized.push_back(isIdentifierCharacter(scalar) ? static_cast<char>(scalar) : '-');
        // U16_LENGTH is 2 for a code point beyond the Basic Multilingual Plane, so a surrogate
        // pair gives one hyphen, not two.
        index += U16_LENGTH(scalar);
    }
    return sanitized;
}

std::string CommercialRuntimeController::installationIdentifier(const std::optional<std::string>& contextDigest,
                                                                const std::optional<std::string>& version,
                                                                const std::optional<std::string>& build) {
    if (contextDigest) {
        auto candidate = sanitizedIdentifier("ctx-" + *contextDigest);
        // "ctx-" alone is 4 characters, so an empty digest falls back to the version form; digest
        // "ABC" gives "ctx-abc".
        if (candidate.size() > 4) return candidate;
    }
    // Missing values read as 0: version "1.2" without a build gives "v1-2-b0".
    return sanitizedIdentifier("v" + version.value_or("0") + "-b" + build.value_or("0"));
}

std::string CommercialRuntimeController::installationIdentifierForBundle(const Bundle& bundle) {
    return installationIdentifier(bundle.string("NuvraZiroRuntimeContextDigest"),
                                  bundle.string("CFBundleShortVersionString"), bundle.string("CFBundleVersion"));
}

// --- Preparation

std::shared_ptr<RuntimeProvider> CommercialRuntimeController::prepareRuntime(std::stop_token stop) {
    // Loaded first, so an incomplete setup fails before the keychain is read or an image
    // installed.
    const auto snapshot = collaborators_.onboarding->loadSnapshot();
    if (!snapshot.isComplete() || !snapshot.workspaceURL) {
        throw CommercialRuntimePreparationError::onboardingIncomplete();
    }
    // Credentials come before the image install, so a credential failure stops preparation before
    // the installer runs.
    auto environment = loadCredentialEnvironment(std::move(stop));
    const auto image = collaborators_.imageInstaller->install();

    AppleContainerRuntimeConfiguration configuration;
    configuration.containerCLIURL = collaborators_.containerCLIURL;
    configuration.image = image.immutableReference();
    configuration.workspaceDirectory = *snapshot.workspaceURL;
    configuration.stateDirectory = collaborators_.runtimeStateDirectory;
    configuration.codexHomeDirectory = collaborators_.codexHomeDirectory;
    configuration.workDirectory = collaborators_.runtimeWorkDirectory;
    configuration.environment = std::move(environment);
    configuration.deliveryMode = snapshot.deliveryMode;
    configuration.updatesLocalMain = snapshot.updatesLocalMain;
    configuration.startupTimeout = 60;
    configuration.shutdownTimeout = 10;
    configuration.healthPollInterval = 0.25;
    configuration.exitCheckInterval = 2;
    configuration.cpuCount = 4;
    configuration.memoryLimitGigabytes = 4;
    configuration.openFileSoftLimit = 4096;
    configuration.openFileHardLimit = 8192;
    return collaborators_.providerFactory(configuration);
}

std::map<std::string, std::string> CommercialRuntimeController::loadCredentialEnvironment(std::stop_token stop) {
    std::optional<std::string> token;
    try {
        token = currentGitHubToken(std::move(stop));
    } catch (...) {
        // The keychain's own error says nothing the user could act on and is not kept.
        throw CommercialRuntimePreparationError::credentialUnavailable();
    }
    std::map<std::string, std::string> environment;
    // Without a stored token the variable is simply unset and preparation goes on.
    if (token) environment.emplace("GITHUB_TOKEN", std::move(*token));
    return environment;
}

std::optional<std::string> CommercialRuntimeController::currentGitHubToken(std::stop_token stop) {
    auto token = secret(CommercialCredential::githubToken);
    if (!token) return std::nullopt;

    const auto expiry = collaborators_.onboarding->gitHubTokenExpiry();
    // Compared as time points: a difference with an expiry centuries away could overflow.
    if (!expiry || *expiry >= collaborators_.gitHubRenewal.now() + renewalLeadTime) return token;

    const auto refreshToken = secret(CommercialCredential::githubRefreshToken);
    // Without a refresh token or a non-empty client ID the stored token is returned unrenewed.
    if (!refreshToken) return token;
    const auto clientID = collaborators_.gitHubRenewal.clientID();
    if (!clientID || clientID->empty()) return token;

    GitHubDeviceAuthorization::Grant grant;
    try {
        grant = collaborators_.gitHubRenewal.authorization(*clientID).refresh(*refreshToken, std::move(stop));
    } catch (...) {
        // The stored token may still serve; the runtime reports it when it does not.
        return token;
    }

    try {
        // The renewed token is returned even when saving it fails; the failure is only recorded
        // for lastCredentialStorageFailure.
        collaborators_.onboarding->saveGitHubGrant(grant.accessToken, grant.refreshToken, grant.expiresAt);
        // A successful save clears a failure recorded by an earlier renewal.
        recordCredentialStorage(std::nullopt);
    } catch (const CommercialOnboardingError& error) {
        recordCredentialStorage(error);
    } catch (...) {
        // Any other exception is recorded as credentialWriteFailed.
        recordCredentialStorage(CommercialOnboardingError::credentialWriteFailed());
    }
    return grant.accessToken;
}

std::optional<std::string> CommercialRuntimeController::secret(CommercialCredential credential) {
    const auto data = collaborators_.keychain->data(keychainReference(credential));
    if (!data) return std::nullopt;
    // An oversized, empty, non-UTF-8 or NUL-containing item throws instead of reading as absent; a
    // NUL would cut the environment value short.
    if (data->size() > maximumCredentialBytes) throw CommercialRuntimePreparationError::credentialUnavailable();
    std::string text(data->begin(), data->end());
    if (text.empty() || !isValidUTF8(text) || text.find('\0') != std::string::npos) {
        throw CommercialRuntimePreparationError::credentialUnavailable();
    }
    return text;
}

void CommercialRuntimeController::recordCredentialStorage(std::optional<CommercialOnboardingError> failure) {
    // The mutex guards only this field, so lastCredentialStorageFailure can be read from another
    // thread during preparation.
    std::lock_guard lock(mutex_);
    lastCredentialStorageFailure_ = std::move(failure);
}

std::optional<CommercialOnboardingError> CommercialRuntimeController::lastCredentialStorageFailure() const {
    std::lock_guard lock(mutex_);
    return lastCredentialStorageFailure_;
}

}  // namespace nz
