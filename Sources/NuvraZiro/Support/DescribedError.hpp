#pragma once

#include <exception>
#include <string>

namespace nz {

// Base of every typed error of this system. description() is the exact user-facing text;
// what() returns the same text.
class DescribedError : public std::exception {
public:
    virtual std::string description() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string whatCache_;
};

// Thrown by waits and operations that observe a std::stop_token when the stop was requested.
class CancellationError : public DescribedError {
public:
    std::string description() const override { return "The operation was cancelled."; }
    bool operator==(const CancellationError&) const { return true; }
};

}  // namespace nz
