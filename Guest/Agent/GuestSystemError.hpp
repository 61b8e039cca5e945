#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nz {

// A system call of the guest agent failed; the text names the step and the system's reason.
inline std::runtime_error guestSystemError(const std::string& step, int errorNumber = errno) {
    return std::runtime_error(step + ": " + std::strerror(errorNumber));
}

}  // namespace nz
