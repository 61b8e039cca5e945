#pragma once

#include <string>

#include "Support/DescribedError.hpp"
#include "Support/URL.hpp"

namespace nz {

// The one failure of the runtime's file-system helpers: a check or a system call failed. It
// never leaves the provider; callers word the error themselves.
class AppleContainerRuntimeFilesystemError : public DescribedError {
public:
    enum class Case { unsafe };

    static AppleContainerRuntimeFilesystemError unsafe() { return AppleContainerRuntimeFilesystemError(); }

    Case errorCase() const { return Case::unsafe; }
    // No wording of its own: the generic text of an error of this type and case.
    std::string description() const override;
    bool operator==(const AppleContainerRuntimeFilesystemError&) const { return true; }
};

// The two one-time files of one start, both in the runtime state directory.
struct AppleContainerBootstrapMaterial {
    URL tokenFileURL;
    URL credentialFileURL;

    bool operator==(const AppleContainerBootstrapMaterial&) const = default;
};

}  // namespace nz
