#pragma once

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Runtime/Container/AppleContainerCommandResult.hpp"
#include "Runtime/Container/AppleContainerCommandRunner.hpp"
#include "Platform/AppleContainerHostPlatform.hpp"
#include "Platform/FileManager.hpp"
#include "Runtime/Container/Installer/AppleContainerInstalledImage.hpp"
#include "Runtime/Container/Installer/CommercialRuntimeImageInstalling.hpp"
#include "Support/URL.hpp"

namespace nz {

// Makes sure the runtime image built from the bundled build context is in the container tool's
// local store under a tag of this installation, and reports the image's content digest. Every
// installation verifies the build context and checks host, tool and service first; the image is
// built only when the tag is not found. Concurrent callers share one installation, and a
// successful result is kept for the life of the installer. The tool's output never reaches an
// error: failed commands are named by their operation and exit status only.
//
// Thread-safe; hold it in a std::shared_ptr.
class AppleContainerImageInstaller : public CommercialRuntimeImageInstalling {
public:
    struct Collaborators {
        AppleContainerCommandRunner commandRunner;
        // The tool check uses its fileExists and isExecutableFile.
        FileManager fileManager;
        AppleContainerHostPlatform hostPlatform;
        // Filtered to the variables a tool run may see.
        std::map<std::string, std::string> commandBaseEnvironment;

        // The child-process runner, the real file system, the default host description and this
        // process's environment.
        static Collaborators system();
    };

    // Throws invalidInstallationIdentifier before anything else is set up.
    AppleContainerImageInstaller(URL containerCLIURL, URL buildContextURL, std::string_view installationIdentifier,
                                 Collaborators collaborators);
    // With Collaborators::system().
    AppleContainerImageInstaller(URL containerCLIURL, URL buildContextURL, std::string_view installationIdentifier);

    // Answers the kept result at once; otherwise joins the installation in flight or starts one.
    // Blocks until that installation ends and cannot be cancelled: an installation that started
    // always runs to its end. Throws AppleContainerImageInstallerError or
    // AppleContainerRuntimeError, the same error for every caller that shared the attempt.
    AppleContainerInstalledImage install() override;

    // Waits for an installation in flight, then deletes the image under the local tag and
    // forgets the kept result. A failed deletion leaves the kept result in place.
    void removeInstalledImage();

    // Not empty, at most 48 characters, only a-z, 0-9 and "-".
    static void validateInstallationIdentifier(std::string_view identifier);

    const URL& containerCLIURL() const { return containerCLIURL_; }
    const URL& buildContextURL() const { return buildContextURL_; }
    // "nuvra-code-runtime:install-" followed by the installation identifier.
    const std::string& localTag() const { return localTag_; }
    const std::map<std::string, std::string>& commandEnvironment() const { return commandEnvironment_; }

private:
    struct VersionEntry {
        std::string appName;
        std::string version;
    };

    AppleContainerInstalledImage performInstallation() const;
    void preflight() const;
    AppleContainerCommandResult run(std::vector<std::string> arguments, const char* operation) const;
    void cleanupAfterFailedInstallation() const;
    static std::vector<VersionEntry> decodeVersions(const std::string& output);
    static AppleContainerInstalledImage decodeInstalledImage(const std::string& output, const std::string& localTag);

    // Declared first: the identifier is checked before anything else is set up.
    const std::string localTag_;
    const URL containerCLIURL_;
    const URL buildContextURL_;
    const AppleContainerCommandRunner commandRunner_;
    const FileManager fileManager_;
    const AppleContainerHostPlatform hostPlatform_;
    const std::map<std::string, std::string> commandEnvironment_;

    std::mutex mutex_;  // guards the two members below, never held across a wait
    std::optional<AppleContainerInstalledImage> installedImage_;
    std::optional<std::shared_future<AppleContainerInstalledImage>> installationTask_;
};

}  // namespace nz
