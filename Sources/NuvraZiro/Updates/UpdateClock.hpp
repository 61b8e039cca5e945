#pragma once

#include <chrono>

namespace nz {

// Where the update verifier takes the current time from.
class UpdateClock {
public:
    virtual ~UpdateClock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

}  // namespace nz
