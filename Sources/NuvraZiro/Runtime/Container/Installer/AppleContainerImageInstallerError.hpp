/*
 * Declares the error that the runtime image installer throws. It holds a case from a fixed list
 * plus the few values that case needs, is built only through named factories and is worded by
 * description().
 */
#pragma once

#include <cstdint>
#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// Failures of the runtime image installer. None carries the container tool's output.
class AppleContainerImageInstallerError : public DescribedError {
public:
    // Each case has a matching factory below; the accessors for fields that a case does not set
    // return empty strings or zero.
    enum class Case {
        invalidBuildContext,
        commandLaunchFailed,
        commandFailed,
        invalidInstallationIdentifier,
        invalidImageMetadata,
    };

    static AppleContainerImageInstallerError invalidBuildContext(std::string path, std::string reason);
    static AppleContainerImageInstallerError commandLaunchFailed(std::string operation);
    static AppleContainerImageInstallerError commandFailed(std::string operation, std::int32_t status);
    static AppleContainerImageInstallerError invalidInstallationIdentifier();
    static AppleContainerImageInstallerError invalidImageMetadata();

    Case errorCase() const { return case_; }
    // invalidBuildContext
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    // commandLaunchFailed, commandFailed
    const std::string& operation() const { return operation_; }
    // commandFailed
    std::int32_t status() const { return status_; }

    std::string description() const override;
    bool operator==(const AppleContainerImageInstallerError& other) const;

private:
    // Private, so every error comes from a factory that fills the fields its case needs.
    explicit AppleContainerImageInstallerError(Case errorCase) : case_(errorCase) {}

    Case case_;
    std::string path_;
    std::string reason_;
    std::string operation_;
    // Zero unless the error came from commandFailed.
    std::int32_t status_ = 0;
};

}  // namespace nz
