#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "Runtime/RuntimeHealth.hpp"
#include "Runtime/RuntimeLog.hpp"
#include "Runtime/RuntimePhase.hpp"
#include "Runtime/RuntimeStartResult.hpp"
#include "Runtime/RuntimeStopResult.hpp"
#include "Support/EventStream.hpp"

namespace nz {

// The contract between the application and whatever runs the isolated runtime. Implementations
// are held by std::shared_ptr and may be called from any thread; the blocking operations wait
// off the GTK main thread and end early with CancellationError (or the provider's own error)
// when the stop is requested. Errors are each provider's own DescribedError types.
class RuntimeProvider {
public:
    virtual ~RuntimeProvider() = default;

    // Reports the runtime's state; neither starts nor stops it.
    virtual RuntimeHealth health(std::stop_token stopToken) = 0;
    // Brings the runtime to a usable state and reports where it answers.
    virtual RuntimeStartResult start(std::stop_token stopToken) = 0;
    virtual RuntimeStopResult stop(std::stop_token stopToken) = 0;
    // Returns at once; the stream ends normally or with the provider's error. No cursor asks
    // for everything the provider still holds.
    virtual std::shared_ptr<EventStream<RuntimeLogEvent>> logs(std::optional<RuntimeLogCursor> since) = 0;
};

}  // namespace nz
