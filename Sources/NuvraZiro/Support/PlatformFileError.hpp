#pragma once

#include <string>

#include "Support/DescribedError.hpp"

namespace nz {

// A file-system operation failed with an error number: the system's own error, passed on where a
// component reports "the platform's error" rather than a text of its own.
class PlatformFileError : public DescribedError {
public:
    PlatformFileError(std::string operation, std::string path, int errorNumber);

    const std::string& operation() const { return operation_; }
    const std::string& path() const { return path_; }
    int errorNumber() const { return errorNumber_; }

    // operation, " ", path, ": " and the system's text for the error number.
    std::string description() const override;
    bool operator==(const PlatformFileError& other) const {
        return operation_ == other.operation_ && path_ == other.path_ && errorNumber_ == other.errorNumber_;
    }

private:
    std::string operation_;
    std::string path_;
    int errorNumber_;
};

}  // namespace nz
