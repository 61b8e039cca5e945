#pragma once

#include <chrono>
#include <stop_token>

namespace nz {

// Waits on the steady clock. Returns false (early) when the stop is requested, true when the
// full duration passed. Non-positive durations return at once.
bool sleepFor(std::chrono::steady_clock::duration duration, std::stop_token stop);
// Like sleepFor, but throws CancellationError when the stop is requested (Task.sleep).
void sleepOrThrow(std::chrono::steady_clock::duration duration, std::stop_token stop);
// Throws CancellationError when the stop was requested (Task.checkCancellation).
void checkCancellation(const std::stop_token& stop);

}  // namespace nz
