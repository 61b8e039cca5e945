#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Runtime/Managed/ManagedRuntimeConfiguration.hpp"
#include "Runtime/RuntimeLog.hpp"

namespace nz {

// One launch of the runtime helper. An object is started at most once; the provider makes a new
// one for every launch. Releasing the object does not end a helper that still runs.
class ManagedChildProcess {
public:
    // Receives one chunk of output exactly as read (part of a line, several lines or bytes that
    // are not UTF-8): standard output at info level, standard error at error level. Called on a
    // background thread (never from within start()), chunks of one stream in order.
    using LogHandler = std::function<void(RuntimeLogLevel level, std::string_view chunk)>;

    virtual ~ManagedChildProcess() = default;

    // 0 before the launch.
    virtual std::int32_t processIdentifier() const = 0;
    virtual bool isRunning() const = 0;
    // The exit status, or the number of the signal that ended the helper; 0 while it runs.
    virtual std::int32_t terminationStatus() const = 0;

    // Launches the helper. Given input, the helper reads exactly those bytes and then end of
    // file on its standard input; without, it reads /dev/null. Throws the launch error, or the
    // error of writing or closing standard input (the helper is then asked to terminate).
    virtual void start(const std::optional<std::string>& standardInput, LogHandler onLog) = 0;
    // Asks the helper to end (SIGTERM); does not wait.
    virtual void terminate() = 0;
};

struct ManagedChildProcessFactory {
    // Callable from any thread.
    std::function<std::shared_ptr<ManagedChildProcess>(const ManagedRuntimeConfiguration& configuration)> make;

    // Children started through Subprocess, ended with the app: the configured executable,
    // arguments, working directory and exactly the configured environment; signals go through a
    // pidfd, never a bare pid.
    // Output still in the pipes when the helper exits is reported before isRunning() turns false.
    static ManagedChildProcessFactory foundation();
};

}  // namespace nz
