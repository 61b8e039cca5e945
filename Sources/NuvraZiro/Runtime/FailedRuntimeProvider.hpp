#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>

#include "Runtime/RuntimeProvider.hpp"

namespace nz {

// Stands in for a provider that could not be built, so that the failure surfaces at the first
// health() or start() rather than at construction.
class FailedRuntimeProvider final : public RuntimeProvider {
public:
    // error must not be null.
    explicit FailedRuntimeProvider(std::exception_ptr error);

    const std::exception_ptr& error() const { return error_; }

    // Both throw the stored error.
    RuntimeHealth health(std::stop_token stopToken) override;
    RuntimeStartResult start(std::stop_token stopToken) override;
    // Succeeds, stamped now; there is nothing to stop.
    RuntimeStopResult stop(std::stop_token stopToken) override;
    // A stream that has already ended with the stored error, whatever the cursor.
    std::shared_ptr<EventStream<RuntimeLogEvent>> logs(std::optional<RuntimeLogCursor> since) override;

private:
    std::exception_ptr error_;
};

}  // namespace nz
