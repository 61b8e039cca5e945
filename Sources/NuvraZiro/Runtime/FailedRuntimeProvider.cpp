/*
 * Implements a provider that only reports a stored error: health() and start() rethrow it, logs()
 * hands out a stream already failed with it, and stop() reports success.
 */
#include "Runtime/FailedRuntimeProvider.hpp"

#include <chrono>
#include <utility>

namespace nz {

FailedRuntimeProvider::FailedRuntimeProvider(std::exception_ptr error) : error_(std::move(error)) {}

RuntimeHealth FailedRuntimeProvider::health(std::stop_token) { std::rethrow_exception(error_); }

RuntimeStartResult FailedRuntimeProvider::start(std::stop_token) { std::rethrow_exception(error_); }

RuntimeStopResult FailedRuntimeProvider::stop(std::stop_token) {
    // Returns the current time without touching error_, so shutting down a failed provider never
    // throws.
    return RuntimeStopResult{std::chrono::system_clock::now()};
}

std::shared_ptr<EventStream<RuntimeLogEvent>> FailedRuntimeProvider::logs(std::optional<RuntimeLogCursor>) {
    auto stream = EventStream<RuntimeLogEvent>::make();
    stream->fail(error_);
    return stream;
}

}  // namespace nz
