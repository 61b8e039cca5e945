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

constexpr std::size_t maximumIdentifierLength = 48;

bool isIdentifierCharacter(UChar32 scalar) {
    return (scalar >= '0' && scalar <= '9') || (scalar >= 'a' && scalar <= 'z') || scalar == '-';
}

}  // namespace

CommercialRuntimeController::GitHubRenewal CommercialRuntimeController::GitHubRenewal::system() {
    return GitHubRenewal{
        [] { return Bundle::main().string("NuvraZiroGitHubClientID"); },
        [](const std::string& clientID) { return GitHubDeviceAuthorization(clientID); },
        [] { return Clock::now(); },
    };
}

CommercialRuntimeController::CommercialRuntimeController(
    std::shared_ptr<CommercialOnboardingCoordinator> onboarding, std::shared_ptr<KeychainClient> keychain,
    std::shared_ptr<CommercialRuntimeImageInstalling> imageInstaller, URL containerCLIURL, URL runtimeStateDirectory,
    URL codexHomeDirectory, URL runtimeWorkDirectory, ProviderFactory providerFactory, GitHubRenewal gitHubRenewal)
    : onboarding_(std::move(onboarding)),
      keychain_(std::move(keychain)),
      imageInstaller_(std::move(imageInstaller)),
      containerCLIURL_(std::move(containerCLIURL)),
      runtimeStateDirectory_(std::move(runtimeStateDirectory)),
      codexHomeDirectory_(std::move(codexHomeDirectory)),
      runtimeWorkDirectory_(std::move(runtimeWorkDirectory)),
      providerFactory_(std::move(providerFactory)),
      gitHubRenewal_(std::move(gitHubRenewal)) {}

std::shared_ptr<CommercialRuntimeController> CommercialRuntimeController::system(
    const Bundle& bundle, const URL& containerCLIURL, const StandardDirectories& standardDirectories) {
    const auto directories = AppDirectories::system(standardDirectories);

    auto keychain = std::make_shared<SystemKeychainClient>();
    auto onboarding = std::make_shared<CommercialOnboardingCoordinator>(
        std::make_shared<FileCommercialOnboardingSettingsStore>(directories.applicationSupportDirectory), keychain,
        std::make_shared<FileSystemGitWorkspaceValidator>());

    const auto resources = bundle.resourceURL();
    if (!resources) throw CommercialRuntimePreparationError::bundledRuntimeUnavailable();
    const auto buildContext = resources->appendingPathComponent("ContainerRuntime", true);
    auto installer = std::make_shared<AppleContainerImageInstaller>(containerCLIURL, buildContext,
                                                                     installationIdentifierForBundle(bundle));

    return std::make_shared<CommercialRuntimeController>(
        std::move(onboarding), std::move(keychain), std::move(installer), containerCLIURL,
        directories.runtimeSupportDirectory().appendingPathComponent("State", true),
        directories.runtimeCodexHomeDirectory(), directories.runtimeWorkDirectory(),
        defaultProviderFactory(standardDirectories));
}

CommercialRuntimeController::ProviderFactory CommercialRuntimeController::defaultProviderFactory(
    const StandardDirectories& standardDirectories) {
    return [standardDirectories](const AppleContainerRuntimeConfiguration& configuration) {
        return std::shared_ptr<RuntimeProvider>(AppleContainerRuntimeProvider::system(configuration, standardDirectories));
    };
}

// --- Installation identifier

std::string CommercialRuntimeController::sanitizedIdentifier(std::string_view text) {
    // Lower-casing is Unicode's full mapping: "K" (Kelvin sign) becomes "k", "İ" becomes "i"
    // and a combining dot, which counts as a character of its own.
    auto lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    lowered.toLower(icu::Locale::getRoot());
    std::string sanitized;
    for (int32_t index = 0; index < lowered.length() && sanitized.size() < maximumIdentifierLength;) {
        const UChar32 scalar = lowered.char32At(index);
        sanitized.push_back(isIdentifierCharacter(scalar) ? static_cast<char>(scalar) : '-');
        index += U16_LENGTH(scalar);
    }
    return sanitized;
}

std::string CommercialRuntimeController::installationIdentifier(const std::optional<std::string>& contextDigest,
                                                                 const std::optional<std::string>& version,
                                                                 const std::optional<std::string>& build) {
    if (contextDigest) {
        auto candidate = sanitizedIdentifier("ctx-" + *contextDigest);
        if (candidate.size() > 4) return candidate;
    }
    return sanitizedIdentifier("v" + version.value_or("0") + "-b" + build.value_or("0"));
}

std::string CommercialRuntimeController::installationIdentifierForBundle(const Bundle& bundle) {
    return installationIdentifier(bundle.string("NuvraZiroRuntimeContextDigest"),
                                  bundle.string("CFBundleShortVersionString"), bundle.string("CFBundleVersion"));
}

// --- Setup pass-through

CommercialOnboardingSnapshot CommercialRuntimeController::loadOnboardingSnapshot() {
    return onboarding_->loadSnapshot();
}

CommercialOnboardingSnapshot CommercialRuntimeController::configure(const CommercialSetupRequest& request) {
    return onboarding_->configure(request);
}

CommercialCredentialConfiguration CommercialRuntimeController::saveGitHubToken(
    const std::string& token, const std::optional<std::string>& refreshToken, std::optional<Date> expiresAt) {
    return onboarding_->saveGitHubGrant(token, refreshToken, expiresAt);
}

// --- Preparation

std::shared_ptr<RuntimeProvider> CommercialRuntimeController::prepareRuntime(std::stop_token stop) {
    const auto snapshot = onboarding_->loadSnapshot();
    if (!snapshot.isComplete() || !snapshot.workspaceURL) {
        throw CommercialRuntimePreparationError::onboardingIncomplete();
    }
    auto environment = loadCredentialEnvironment(std::move(stop));
    const auto image = imageInstaller_->install();

    AppleContainerRuntimeConfiguration configuration;
    configuration.containerCLIURL = containerCLIURL_;
    configuration.image = image.immutableReference();
    configuration.workspaceDirectory = *snapshot.workspaceURL;
    configuration.stateDirectory = runtimeStateDirectory_;
    configuration.codexHomeDirectory = codexHomeDirectory_;
    configuration.workDirectory = runtimeWorkDirectory_;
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
    return providerFactory_(configuration);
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
    if (token) environment.emplace("GITHUB_TOKEN", std::move(*token));
    return environment;
}

std::optional<std::string> CommercialRuntimeController::currentGitHubToken(std::stop_token stop) {
    auto token = secret(CommercialCredential::githubToken);
    if (!token) return std::nullopt;

    const auto expiry = onboarding_->gitHubTokenExpiry();
    // Compared as time points: a difference with an expiry centuries away could overflow.
    if (!expiry || *expiry >= gitHubRenewal_.now() + renewalLeadTime) return token;

    const auto refreshToken = secret(CommercialCredential::githubRefreshToken);
    if (!refreshToken) return token;
    const auto clientID = gitHubRenewal_.clientID();
    if (!clientID || clientID->empty()) return token;

    GitHubDeviceAuthorization::Grant grant;
    try {
        grant = gitHubRenewal_.authorization(*clientID).refresh(*refreshToken, std::move(stop));
    } catch (...) {
        // The stored token may still serve; the runtime reports it when it does not.
        return token;
    }

    try {
        onboarding_->saveGitHubGrant(grant.accessToken, grant.refreshToken, grant.expiresAt);
        recordCredentialStorage(std::nullopt);
    } catch (const CommercialOnboardingError& error) {
        recordCredentialStorage(error);
    } catch (...) {
        recordCredentialStorage(CommercialOnboardingError::credentialWriteFailed());
    }
    return grant.accessToken;
}

std::optional<std::string> CommercialRuntimeController::secret(CommercialCredential credential) {
    const auto data = keychain_->data(keychainReference(credential));
    if (!data) return std::nullopt;
    if (data->size() > maximumCredentialBytes) throw CommercialRuntimePreparationError::credentialUnavailable();
    std::string text(data->begin(), data->end());
    if (text.empty() || !isValidUTF8(text) || text.find('\0') != std::string::npos) {
        throw CommercialRuntimePreparationError::credentialUnavailable();
    }
    return text;
}

void CommercialRuntimeController::recordCredentialStorage(std::optional<CommercialOnboardingError> failure) {
    std::lock_guard lock(mutex_);
    lastCredentialStorageFailure_ = std::move(failure);
}

std::optional<CommercialOnboardingError> CommercialRuntimeController::lastCredentialStorageFailure() const {
    std::lock_guard lock(mutex_);
    return lastCredentialStorageFailure_;
}

}  // namespace nz
