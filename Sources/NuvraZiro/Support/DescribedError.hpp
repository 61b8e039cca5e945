#pragma once

#include <atomic>
#include <exception>
#include <string>

namespace nz {

// Base of every typed error of this system. description() is the exact user-facing text;
// what() returns the same text.
//
// One error object may reach several threads (a shared_future, a provider that keeps failing
// with the error it was given), so what() publishes its text once, atomically: every call on
// every thread returns the same pointer, valid for the error's life.
class DescribedError : public std::exception {
public:
    DescribedError() = default;
    // A copy describes its own fields: it starts without text.
    DescribedError(const DescribedError&) noexcept : std::exception() {}
    DescribedError& operator=(const DescribedError& other) noexcept;
    ~DescribedError() override;

    virtual std::string description() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::atomic<const std::string*> text_{nullptr};
};

// Thrown by waits and operations that observe a std::stop_token when the stop was requested.
class CancellationError : public DescribedError {
public:
    std::string description() const override { return "The operation was cancelled."; }
    bool operator==(const CancellationError&) const { return true; }
};

}  // namespace nz
