/*
 * Builds the installer's errors and words them for display. Each factory sets the case and only
 * the fields that case uses, and the other fields keep empty strings and a zero status.
 * description() turns each case into one sentence. Equality compares the case together with every
 * field, so two equal errors always read the same.
 */
#include "Runtime/Container/Installer/AppleContainerImageInstallerError.hpp"

#include <tuple>
#include <utility>

namespace nz {

// The path and the reason appear verbatim in the description, path first and reason after the
// colon.
AppleContainerImageInstallerError AppleContainerImageInstallerError::invalidBuildContext(std::string path,
                                                                                         std::string reason) {
    AppleContainerImageInstallerError error(Case::invalidBuildContext);
    error.path_ = std::move(path);
    error.reason_ = std::move(reason);
    return error;
}

AppleContainerImageInstallerError AppleContainerImageInstallerError::commandLaunchFailed(std::string operation) {
    AppleContainerImageInstallerError error(Case::commandLaunchFailed);
    error.operation_ = std::move(operation);
    return error;
}

// The status is kept as given, negative values included, and is shown in decimal.
AppleContainerImageInstallerError AppleContainerImageInstallerError::commandFailed(std::string operation,
                                                                                   std::int32_t status) {
    AppleContainerImageInstallerError error(Case::commandFailed);
    error.operation_ = std::move(operation);
    error.status_ = status;
    return error;
}

AppleContainerImageInstallerError AppleContainerImageInstallerError::invalidInstallationIdentifier() {
    return AppleContainerImageInstallerError(Case::invalidInstallationIdentifier);
}

AppleContainerImageInstallerError AppleContainerImageInstallerError::invalidImageMetadata() {
    return AppleContainerImageInstallerError(Case::invalidImageMetadata);
}

std::string AppleContainerImageInstallerError::description() const {
    switch (case_) {
    case Case::invalidBuildContext: return "The bundled runtime build context is invalid at " + path_ + ": " + reason_;
    case Case::commandLaunchFailed: return "Apple container could not start the " + operation_ + " operation.";
    // Only the operation and the status enter the text, and the closing sentence tells the reader
    // that the tool's output is not included.
    case Case::commandFailed:
        return "Apple container " + operation_ + " failed with status " + std::to_string(status_) +
               ". Diagnostic output was withheld.";
    case Case::invalidInstallationIdentifier: return "The local runtime image installation identifier is invalid.";
    case Case::invalidImageMetadata:
        return "Apple container returned runtime image metadata without a valid immutable sha256 digest.";
    }
    // Reached only when case_ holds a value outside the five listed cases, and the description is
    // then empty.
    return {};
}

// A field that a case never sets stays at its default on both sides, so it never makes two errors
// of the same case differ.
bool AppleContainerImageInstallerError::operator==(const AppleContainerImageInstallerError& other) const {
    return std::tie(case_, path_, reason_, operation_, status_) ==
           std::tie(other.case_, other.path_, other.reason_, other.operation_, other.status_);
}

}  // namespace nz
