#pragma once

#include <chrono>
#include <thread>

namespace nz::test {

// Polls the condition until it holds or the limit has passed; returns its last value. For
// conditions of other processes and threads (a file written, a process gone), never a fixed wait.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace nz::test
