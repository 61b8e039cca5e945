// The provider's runtime directories and its one-time bootstrap files, on top of the shared
// file-system operations of Runtime/.
#include "Runtime/Container/AppleContainerRuntimeProviderFilesystem.hpp"

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"
#include "Runtime/RuntimeCredentialFile.hpp"
#include "Runtime/RuntimeNames.hpp"

namespace nz {

// Checks the workspace exactly as it is, with no creation and no owner or mode rule. Then it
// builds the state, home and work directories under the support directory for the runtime user,
// and last requires the mount paths to be mutually disjoint. Any std::exception from these steps
// is replaced by one invalidConfiguration error, so callers see the same message whichever step
// failed.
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
    // The identifier is checked before it names any file, so an unsafe value creates nothing on
    // disk.
    const std::string identifier = bootstrapIdentifierFactory_();
    if (!RuntimeNames::isSafeBootstrapIdentifier(identifier)) {
        throw AppleContainerRuntimeError::invalidConfiguration("bootstrap identifier is unsafe");
    }
    const auto material = OneTimeBootstrapFiles::named(configuration_.stateDirectory.standardized(), identifier);
    // Credentials are encoded before either file exists, so failing here leaves nothing to clean
    // up.
    const auto credentials = RuntimeCredentialFile::contents(configuration_.environment);
    if (!credentials)
        throw AppleContainerRuntimeError::invalidConfiguration("runtime credentials could not be encoded");

    const auto unavailable = [] {
        return AppleContainerRuntimeError::invalidConfiguration("runtime bootstrap material could not be created");
    };
    try {
        // The token file holds the token as one newline-terminated line.
        createOneTimeBootstrapFile(material.tokenFileURL, authorization.token() + "\n", runtimeUserID_);
    } catch (const AppleContainerRuntimeFilesystemError&) {
        throw unavailable();
    }
    try {
        createOneTimeBootstrapFile(material.credentialFileURL, *credentials, runtimeUserID_);
    } catch (const AppleContainerRuntimeFilesystemError&) {
        // If the credential file cannot be created, the token file already written is removed, so
        // this failure leaves neither file behind.
        removeBootstrapFiles({material.tokenFileURL}, runtimeUserID_);
        throw unavailable();
    }
    return material;
}

void AppleContainerRuntimeProvider::removeBootstrapFiles(
    const AppleContainerBootstrapMaterial& material) const noexcept {
    // Removes both files of one start, token and credentials; it throws nothing, so callers may
    // use it on their clean-up paths.
    removeBootstrapFiles({material.tokenFileURL, material.credentialFileURL}, runtimeUserID_);
}

}  // namespace nz
