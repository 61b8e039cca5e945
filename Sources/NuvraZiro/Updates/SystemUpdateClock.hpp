#pragma once

#include "Updates/UpdateClock.hpp"

namespace nz {

// The system's wall clock.
class SystemUpdateClock final : public UpdateClock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace nz
