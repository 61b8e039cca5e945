#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <sys/types.h>

#include "Support/LockedScratchDirectory.hpp"

namespace nz {

// The private directory (owner-only, "nuvra-vm-" and six characters) that holds one machine's
// agent socket. It stays locked for the machine's life, so that a later start can tell the
// directory of a killed run, which nothing removed, from the directory of a machine that runs.
class MachineSocketDirectory {
public:
    static constexpr std::string_view namePrefix = "nuvra-vm-";

    // Makes a fresh directory in parent, then removes the leftovers there (removeLeftovers) of
    // the user that owns the new one. Throws VirtualMachineError when none can be made.
    static std::shared_ptr<MachineSocketDirectory> make(const std::filesystem::path& parent);
    // In the temporary directory.
    static std::shared_ptr<MachineSocketDirectory> make();

    // Removes what killed runs left in parent: real directories (never a link) with our name
    // pattern, owned by owner, that no machine holds locked. Anything else stays.
    static void removeLeftovers(const std::filesystem::path& parent, uid_t owner);

    const std::filesystem::path& path() const { return directory_.path(); }
    // Removes the directory and what it holds, then releases it.
    void remove() { directory_.remove(); }

private:
    explicit MachineSocketDirectory(LockedScratchDirectory directory) : directory_(std::move(directory)) {}
    LockedScratchDirectory directory_;
};

}  // namespace nz
