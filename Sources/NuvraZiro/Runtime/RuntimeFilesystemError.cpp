/*
 * Gives the single unsafe case one fixed generic message, the same for every instance.
 */
#include "Runtime/RuntimeFilesystemError.hpp"

namespace nz {

std::string RuntimeFilesystemError::description() const {
    return "The operation couldn’t be completed. (NuvraZiro.AppleContainerRuntimeFilesystemError error 0.)";
}

}  // namespace nz
