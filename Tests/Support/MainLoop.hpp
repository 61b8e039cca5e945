#pragma once

#include <chrono>
#include <functional>

#include "Support/MainTask.hpp"

namespace nz::test {

// Runs the thread-default GLib main context until the condition holds; false when the time ran
// out first. The condition is checked after every iteration.
bool runMainLoopUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs it for the whole duration.
void runMainLoopFor(std::chrono::milliseconds duration);

// Runs the context until the task has ended; false on timeout.
template <typename T>
bool runUntilDone(const MainTask<T>& task, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return runMainLoopUntil([&task] { return task.isDone(); }, timeout);
}

}  // namespace nz::test
