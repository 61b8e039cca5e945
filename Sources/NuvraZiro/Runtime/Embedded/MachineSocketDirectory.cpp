/*
 * Makes the locked, owner-only directory for one machine's agent socket, then sweeps stale ones
 * left by killed runs. make turns a failure of LockedScratchDirectory::make into
 * VirtualMachineError.
 */
#include "Runtime/Embedded/MachineSocketDirectory.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/PlatformFileError.hpp"

namespace nz {

void MachineSocketDirectory::removeLeftovers(const std::filesystem::path& parent, uid_t owner) {
    // Delegates to the scratch-directory sweep, restricted to names with this class's prefix.
    LockedScratchDirectory::removeStale(parent, namePrefix, owner);
}

std::shared_ptr<MachineSocketDirectory> MachineSocketDirectory::make(const std::filesystem::path& parent) {
    std::optional<LockedScratchDirectory> directory;
    try {
        directory = LockedScratchDirectory::make(parent, namePrefix);
    } catch (const PlatformFileError& error) {
        // Keeps the errno text so the cause stays visible.
        throw VirtualMachineError("no private directory for the machine's agent socket: " +
                                  std::string(std::strerror(error.errorNumber())));
    }
    // An empty result means no directory was made, reported without a cause.
    if (!directory) throw VirtualMachineError("no private directory for the machine's agent socket");
    // The new directory is locked, so the sweep passes it by. Its owner is the user whose files
    // this process makes.
    removeLeftovers(parent, directory->owner());
    return std::shared_ptr<MachineSocketDirectory>(new MachineSocketDirectory(std::move(*directory)));
}

std::shared_ptr<MachineSocketDirectory> MachineSocketDirectory::make() {
    return make(std::filesystem::temp_directory_path());
}

}  // namespace nz
