/*
 * Builds, or reuses, a locally tagged runtime image with the container command-line tool and
 * reports its pinned digest. install runs the installation only once at a time. Concurrent callers
 * share one future, and a successful image is cached under the mutex. performInstallation first
 * checks the build context, then runs preflight, which checks the host, the tool, its version, the
 * service status and the API server version. It then inspects the tag and builds only when the tag
 * is absent. Every tool invocation goes through run with the filtered environment, and launch
 * errors are reduced to the operation's label.
 */
#include "Runtime/Container/Installer/AppleContainerImageInstaller.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/HostDescription.hpp"
#include "Runtime/Container/Installer/AppleContainerImageInstallerError.hpp"
#include "Runtime/Container/AppleContainerImageReference.hpp"
#include "Runtime/Container/AppleContainerRuntimeConfiguration.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"
#include "Runtime/Container/AppleContainerSemanticVersion.hpp"
#include "Runtime/Container/Installer/RuntimeBuildContextVerifier.hpp"

namespace nz {
namespace {

namespace Operation {
// Labels used in errors to name which tool invocation failed.
constexpr const char* systemVersionCheck = "system version check";
constexpr const char* systemStatusCheck = "system status check";
constexpr const char* imageInspection = "runtime image inspection";
constexpr const char* imageBuild = "runtime image build";
constexpr const char* imageCleanup = "runtime image cleanup";
constexpr const char* failedImageCleanup = "failed runtime image cleanup";
}  // namespace Operation

constexpr std::size_t maximumInstallationIdentifierLength = 48;

std::string validatedLocalTag(std::string_view installationIdentifier) {
    AppleContainerImageInstaller::validateInstallationIdentifier(installationIdentifier);
    // Validation throws first, so an invalid identifier never yields a tag. For example, "abc-1"
    // becomes "nuvra-code-runtime:install-abc-1".
    return "nuvra-code-runtime:install-" + std::string(installationIdentifier);
}

const nlohmann::json* stringMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return nullptr;
    return &*member;
}

}  // namespace

AppleContainerImageInstaller::Collaborators AppleContainerImageInstaller::Collaborators::system() {
    return Collaborators{
        .commandRunner = AppleContainerCommandRunner::foundation(),
        .fileManager = FileManager::system(),
        .hostPlatform = HostDescription::linuxDefault(),
        .commandBaseEnvironment = AppleContainerRuntimeValidation::sanitizedProcessEnvironment(),
    };
}

AppleContainerImageInstaller::AppleContainerImageInstaller(URL containerCLIURL, URL buildContextURL,
                                                           std::string_view installationIdentifier)
    : AppleContainerImageInstaller(std::move(containerCLIURL), std::move(buildContextURL), installationIdentifier,
                                   Collaborators::system()) {}

AppleContainerImageInstaller::AppleContainerImageInstaller(URL containerCLIURL, URL buildContextURL,
                                                           std::string_view installationIdentifier,
                                                           Collaborators collaborators)
    : localTag_(validatedLocalTag(installationIdentifier)),
      containerCLIURL_(std::move(containerCLIURL)),
      buildContextURL_(std::move(buildContextURL)),
      commandRunner_(std::move(collaborators.commandRunner)),
      fileManager_(std::move(collaborators.fileManager)),
      hostPlatform_(std::move(collaborators.hostPlatform)),
      commandEnvironment_(
          AppleContainerRuntimeValidation::sanitizedCommandEnvironment(collaborators.commandBaseEnvironment)) {}

void AppleContainerImageInstaller::validateInstallationIdentifier(std::string_view identifier) {
    // Allows 1 to 48 characters, each a lowercase ASCII letter, a digit or "-". Uppercase letters
    // are refused.
    if (identifier.empty() || identifier.size() > maximumInstallationIdentifierLength) {
        throw AppleContainerImageInstallerError::invalidInstallationIdentifier();
    }
    for (const char character : identifier) {
        if (!((character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') || character == '-')) {
            throw AppleContainerImageInstallerError::invalidInstallationIdentifier();
        }
    }
}

AppleContainerInstalledImage AppleContainerImageInstaller::install() {
    std::shared_future<AppleContainerInstalledImage> task;
    std::promise<AppleContainerInstalledImage> outcome;
    bool creator = false;
    {
        std::lock_guard lock(mutex_);
        // A cached image from an earlier success is returned without running any command.
        if (installedImage_) return *installedImage_;
        if (installationTask_) {
            task = *installationTask_;  // joining never changes the task
        } else {
            task = outcome.get_future().share();
            installationTask_ = task;
            creator = true;
        }
    }
    // Joiners block until the creator sets the outcome and then receive the same image or the same
    // exception.
    if (!creator) return task.get();

    // The creator runs the installation; its own cancellation does not exist here, so the
    // installation always reaches its end and every joined caller gets its outcome.
    try {
        auto image = performInstallation();
        {
            std::lock_guard lock(mutex_);
            // The image is cached before the promise is fulfilled, so a caller arriving after the
            // task is cleared finds the cache.
            installedImage_ = image;
        }
        outcome.set_value(std::move(image));
    } catch (...) {
        outcome.set_exception(std::current_exception());
    }
    {
        std::lock_guard lock(mutex_);
        // Clearing the task after a failure lets the next install call try again, because no image
        // was cached.
        installationTask_.reset();
    }
    return task.get();
}

void AppleContainerImageInstaller::removeInstalledImage() {
    std::optional<std::shared_future<AppleContainerInstalledImage>> task;
    {
        std::lock_guard lock(mutex_);
        task = installationTask_;
    }
    // Waits for any running installation so that the delete cannot race a build that is still in
    // progress.
    if (task) task->wait();  // its image or error does not matter here

    preflight();
    const auto result = run({"image", "delete", "--force", localTag_}, Operation::imageCleanup);
    // On a non-zero status the cached image is kept, since the tag may still exist.
    if (result.status != 0)
        throw AppleContainerImageInstallerError::commandFailed(Operation::imageCleanup, result.status);
    std::lock_guard lock(mutex_);
    installedImage_.reset();
}

AppleContainerInstalledImage AppleContainerImageInstaller::performInstallation() const {
    // The build context is verified before any tool command runs. The returned URL names the
    // containerfile used for the build.
    const auto containerfile = RuntimeBuildContextVerifier(buildContextURL_).validateBuildContext();
    preflight();

    const std::vector<std::string> inspection = {"image", "inspect", localTag_};
    const auto found = run(inspection, Operation::imageInspection);
    // An image under the tag whose metadata is unusable is reported, never rebuilt or deleted.
    if (found.status == 0) return decodeInstalledImage(found.standardOutput, localTag_);

    // The build is always for linux/arm64 and uses plain progress output.
    const auto build = run({"build", "--file", containerfile.path(), "--tag", localTag_, "--platform", "linux/arm64",
                            "--progress", "plain", buildContextURL_.standardized().path()},
                           Operation::imageBuild);
    if (build.status != 0) {
        // Cleanup runs before the throw so that a partly built tag is not left for the next
        // inspection to accept.
        cleanupAfterFailedInstallation();
        throw AppleContainerImageInstallerError::commandFailed(Operation::imageBuild, build.status);
    }

    // Non-zero inspection status, launch failure and bad metadata all surface as installer errors
    // and trigger cleanup. Other error types pass through without cleanup.
    try {
        const auto built = run(inspection, Operation::imageInspection);
        if (built.status != 0) {
            throw AppleContainerImageInstallerError::commandFailed(Operation::imageInspection, built.status);
        }
        return decodeInstalledImage(built.standardOutput, localTag_);
    } catch (const AppleContainerImageInstallerError&) {
        cleanupAfterFailedInstallation();
        throw;
    }
}

void AppleContainerImageInstaller::preflight() const {
    // Checks run from cheapest to most expensive: host, tool path, file existence and
    // executability, and only then commands.
    if (!hostPlatform_.isSupported()) {
        throw AppleContainerRuntimeError::unsupportedHost(hostPlatform_.macOSMajor, hostPlatform_.architecture);
    }
    if (!containerCLIURL_.isFileURL() || !containerCLIURL_.path().starts_with('/')) {
        throw AppleContainerRuntimeError::invalidConfiguration("container CLI must be an absolute file URL");
    }
    const auto toolPath = containerCLIURL_.path();
    if (!fileManager_.fileExists(toolPath)) throw AppleContainerRuntimeError::containerCLIMissing(toolPath);
    if (!fileManager_.isExecutableFile(toolPath)) throw AppleContainerRuntimeError::containerCLINotExecutable(toolPath);

    const auto versionResult = run({"system", "version", "--format", "json"}, Operation::systemVersionCheck);
    if (versionResult.status != 0) {
        throw AppleContainerRuntimeError::commandFailed("system version", versionResult.status,
                                                        "diagnostic output withheld");
    }
    const auto entries = decodeVersions(versionResult.standardOutput);
    // Returns the first entry with that app name. Any later duplicates are ignored.
    const auto firstEntry = [&](std::string_view appName) -> const VersionEntry* {
        for (const auto& entry : entries) {
            if (entry.appName == appName) return &entry;
        }
        return nullptr;
    };
    const auto* tool = firstEntry("container");
    // The tool's version must be a bare version that the strict parse accepts.
    const auto toolVersion = tool ? AppleContainerSemanticVersion::parse(tool->version) : std::nullopt;
    if (!toolVersion) throw AppleContainerRuntimeError::versionResponseInvalid();
    AppleContainerRuntimeValidation::requireSupported(*toolVersion);

    // Only the exit status counts; the installer never starts the service itself.
    const auto statusResult = run({"system", "status", "--format", "json"}, Operation::systemStatusCheck);
    if (statusResult.status != 0) throw AppleContainerRuntimeError::serviceStopped("Diagnostic output was withheld.");

    const auto* apiServer = firstEntry("container-apiserver");
    // The API server's version text may carry surrounding words, so the first embedded version is
    // taken instead.
    const auto apiServerVersion = apiServer ? AppleContainerSemanticVersion::first(apiServer->version) : std::nullopt;
    if (!apiServerVersion) throw AppleContainerRuntimeError::serviceVersionUnavailable();
    AppleContainerRuntimeValidation::requireSupported(*apiServerVersion);
}

AppleContainerCommandResult AppleContainerImageInstaller::run(std::vector<std::string> arguments,
                                                              const char* operation) const {
    const AppleContainerCommand command{containerCLIURL_, std::move(arguments), commandEnvironment_};
    try {
        // A non-zero exit status is returned to the caller, not thrown.
        return commandRunner_.run(command, {});
    } catch (...) {
        // The runner's error carries the platform's text; only the operation is reported.
        throw AppleContainerImageInstallerError::commandLaunchFailed(operation);
    }
}

void AppleContainerImageInstaller::cleanupAfterFailedInstallation() const {
    try {
        // The status and any error are ignored so that the caller's original failure is what
        // propagates.
        run({"image", "delete", "--force", localTag_}, Operation::failedImageCleanup);
    } catch (...) {
    }
}

std::vector<AppleContainerImageInstaller::VersionEntry> AppleContainerImageInstaller::decodeVersions(
    const std::string& output) {
    // Fails the whole array if any item lacks a string appName or version. An empty array succeeds
    // with no entries.
    const auto decodeEntries = [](const nlohmann::json& array) -> std::optional<std::vector<VersionEntry>> {
        if (!array.is_array()) return std::nullopt;
        std::vector<VersionEntry> entries;
        for (const auto& item : array) {
            const auto* appName = stringMember(item, "appName");
            const auto* version = stringMember(item, "version");
            if (!appName || !version) return std::nullopt;
            entries.push_back({appName->get<std::string>(), version->get<std::string>()});
        }
        return entries;
    };
    // Output that is not JSON gives a discarded value, which is neither an array nor an object and
    // so ends in the throw.
    const auto json = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
    if (auto entries = decodeEntries(json)) return *entries;
    // Also accepts the wrapped form {"items":[...]}.
    if (json.is_object()) {
        const auto items = json.find("items");
        if (items != json.end()) {
            if (auto entries = decodeEntries(*items)) return *entries;
        }
    }
    throw AppleContainerRuntimeError::versionResponseInvalid();
}

AppleContainerInstalledImage AppleContainerImageInstaller::decodeInstalledImage(const std::string& output,
                                                                                const std::string& localTag) {
    const auto json = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
    if (!json.is_array()) throw AppleContainerImageInstallerError::invalidImageMetadata();
    std::vector<std::string> digests;
    // Every record needs configuration.descriptor.digest as a string. One malformed record fails
    // the whole decode.
    for (const auto& record : json) {
        const auto configuration = record.is_object() ? record.find("configuration") : record.end();
        if (configuration == record.end() || !configuration->is_object()) {
            throw AppleContainerImageInstallerError::invalidImageMetadata();
        }
        const auto descriptor = configuration->find("descriptor");
        if (descriptor == configuration->end()) throw AppleContainerImageInstallerError::invalidImageMetadata();
        const auto* digest = stringMember(*descriptor, "digest");
        if (!digest) throw AppleContainerImageInstallerError::invalidImageMetadata();
        digests.push_back(digest->get<std::string>());
    }
    // Requires exactly one record, so both an empty array and two images under the tag are
    // refused.
    if (digests.size() != 1 || !AppleContainerImageReference::isPinnedDigest(digests.front())) {
        throw AppleContainerImageInstallerError::invalidImageMetadata();
    }
    return AppleContainerInstalledImage{localTag, digests.front()};
}

}  // namespace nz
