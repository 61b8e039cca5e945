#pragma once

#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// A failure of the image side of the virtual-machine layer: a malformed or incomplete image
// layout, a blob that does not match its digest, a failed file-system build.
class VirtualMachineImageError : public DescribedError {
public:
    explicit VirtualMachineImageError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    std::string description() const override { return message_; }
    bool operator==(const VirtualMachineImageError& other) const { return message_ == other.message_; }

private:
    std::string message_;
};

}  // namespace nz
