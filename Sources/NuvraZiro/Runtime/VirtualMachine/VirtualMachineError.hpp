#pragma once

#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// A virtual machine of the embedded road could not be launched, did not answer, or its guest
// agent refused a request. The text says which, with the agent's or qemu's own reason.
class VirtualMachineError : public DescribedError {
public:
    explicit VirtualMachineError(std::string message) : message_(std::move(message)) {}
    std::string description() const override { return message_; }
    bool operator==(const VirtualMachineError& other) const { return message_ == other.message_; }

private:
    std::string message_;
};

}  // namespace nz
