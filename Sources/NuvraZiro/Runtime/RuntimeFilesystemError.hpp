#pragma once

#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// The one failure of the runtime's file-system helpers: a check or a system call failed. It
// never leaves a provider; each road words the error itself.
class RuntimeFilesystemError : public DescribedError {
public:
    enum class Case { unsafe };

    static RuntimeFilesystemError unsafe() { return RuntimeFilesystemError(); }

    Case errorCase() const { return Case::unsafe; }
    // No wording of its own: the generic text of an error of this type and case.
    std::string description() const override;
    bool operator==(const RuntimeFilesystemError&) const { return true; }
};

}  // namespace nz
