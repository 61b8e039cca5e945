/*
 * Provides cancellable waits: sleepFor blocks on a local condition variable that only the stop
 * request or the deadline ends. The other two helpers turn a stop into CancellationError.
 */
#include "Support/Sleep.hpp"

#include <condition_variable>
#include <mutex>

#include "Support/DescribedError.hpp"

namespace nz {

bool sleepFor(std::chrono::steady_clock::duration duration, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    if (duration <= std::chrono::steady_clock::duration::zero()) return true;
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // wait_until with a stop_token returns the predicate's value: false means the deadline passed.
    woken.wait_until(lock, stop, deadline, [] { return false; });
    // The result is read from the token, so a stop that arrives right at the deadline still gives
    // false.
    return !stop.stop_requested();
}

void sleepOrThrow(std::chrono::steady_clock::duration duration, std::stop_token stop) {
    if (!sleepFor(duration, stop)) throw CancellationError();
}

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace nz
