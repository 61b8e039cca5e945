#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "Updates/ManualUpdateChecking.hpp"

namespace nz::test {

// An update checker whose answer (which may block or throw) is set per test.
class FakeUpdateChecker final : public ManualUpdateChecking {
public:
    std::function<std::optional<ManualUpdateDescriptor>(std::int64_t currentBuild, std::stop_token)> onCheck =
        [](std::int64_t, std::stop_token) { return std::optional<ManualUpdateDescriptor>(); };

    std::optional<ManualUpdateDescriptor> checkForUpdate(std::int64_t currentBuild, std::stop_token stop) override {
        ++checkCalls;
        lastBuild = currentBuild;
        return onCheck(currentBuild, stop);
    }

    std::atomic<int> checkCalls{0};
    std::atomic<std::int64_t> lastBuild{0};
};

}  // namespace nz::test
