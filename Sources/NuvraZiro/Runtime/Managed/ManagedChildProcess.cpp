/*
 * Adapts Subprocess to the ManagedChildProcess interface. The stored configuration becomes launch
 * options, and output chunks are mapped to log levels. When input is given, it is written and
 * closed right after launch. Before start() there is no subprocess, so the queries report 0 or not
 * running.
 */
#include "Runtime/Managed/ManagedChildProcess.hpp"

#include <atomic>
#include <utility>

#include "Support/Subprocess.hpp"

namespace nz {

namespace {

class FoundationManagedChildProcess final : public ManagedChildProcess {
public:
    explicit FoundationManagedChildProcess(ManagedRuntimeConfiguration configuration)
        : configuration_(std::move(configuration)) {}

    std::int32_t processIdentifier() const override { return process_ ? process_->processIdentifier() : 0; }

    bool isRunning() const override { return process_ && process_->isRunning(); }

    std::int32_t terminationStatus() const override {
        // No termination yet reads as status 0. That covers both a helper still running and one
        // never launched.
        const auto termination = process_ ? process_->termination() : std::nullopt;
        return termination ? termination->status : 0;
    }

    void start(const std::optional<std::string>& standardInput, LogHandler onLog) override {
        Subprocess::Options options;
        options.executablePath = configuration_.helperURL.path();
        options.arguments = configuration_.arguments;
        options.environment = configuration_.environment;
        if (configuration_.workingDirectory) options.workingDirectory = configuration_.workingDirectory->path();
        // Without input the child gets the null device, so a read sees end of file at once.
        options.standardInput = standardInput ? Subprocess::StandardInput::pipe : Subprocess::StandardInput::nullDevice;

        // After a failed hand-over of the input nothing more is reported, as if the readers had
        // been removed; the reader thread itself lives until the helper has exited.
        auto reporting = std::make_shared<std::atomic<bool>>(true);
        // The flag is shared with the callback. It starts true, so no chunk is dropped from the
        // beginning.
        process_ = Subprocess::launch(options, [reporting, onLog = std::move(onLog)](Subprocess::Stream stream,
                                                                                     std::string_view bytes) {
            if (!reporting->load() || !onLog) return;
            // Standard output maps to info level; the other stream, standard error, maps to error
            // level.
            onLog(stream == Subprocess::Stream::standardOutput ? RuntimeLogLevel::info : RuntimeLogLevel::error, bytes);
        });
        if (!standardInput) return;
        try {
            process_->writeStandardInput(*standardInput);
            process_->closeStandardInput();
        } catch (...) {
            // On a failed write or close, the child is asked to end and reporting is switched off
            // before the error propagates. A half-fed helper therefore adds no further log
            // entries.
            process_->terminate();
            reporting->store(false);
            throw;
        }
    }

    void terminate() override {
        if (process_) process_->terminate();
    }

private:
    ManagedRuntimeConfiguration configuration_;
    std::shared_ptr<Subprocess> process_;
};

}  // namespace

ManagedChildProcessFactory ManagedChildProcessFactory::foundation() {
    // Each call wraps a new child around its own copy of the configuration.
    return ManagedChildProcessFactory{[](const ManagedRuntimeConfiguration& configuration) {
        return std::shared_ptr<ManagedChildProcess>(std::make_shared<FoundationManagedChildProcess>(configuration));
    }};
}

}  // namespace nz
