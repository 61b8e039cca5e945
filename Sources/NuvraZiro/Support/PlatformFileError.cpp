/*
 * Builds the error from its three fields and renders it as operation, path and the system's
 * strerror text for the saved error number.
 */
#include "Support/PlatformFileError.hpp"

#include <cstring>

namespace nz {

PlatformFileError::PlatformFileError(std::string operation, std::string path, int errorNumber)
    : operation_(std::move(operation)), path_(std::move(path)), errorNumber_(errorNumber) {}

std::string PlatformFileError::description() const {
    return operation_ + " " + path_ + ": " + std::strerror(errorNumber_);
}

}  // namespace nz
