#pragma once

#include <chrono>

#include "Updates/UpdateClock.hpp"

namespace nz::test {

// An update clock that always answers the same instant.
class FixedUpdateClock final : public UpdateClock {
public:
    explicit FixedUpdateClock(std::chrono::system_clock::time_point time) : time_(time) {}
    std::chrono::system_clock::time_point now() const override { return time_; }

private:
    std::chrono::system_clock::time_point time_;
};

}  // namespace nz::test
