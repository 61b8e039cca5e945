#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "Support/DescribedError.hpp"

namespace nz {

// A child process could not be started, or its standard input could not be written or closed.
// The description is the system's text for the error number.
class SubprocessError : public DescribedError {
public:
    explicit SubprocessError(int errorNumber);
    int errorNumber() const { return errorNumber_; }
    std::string description() const override;
    bool operator==(const SubprocessError& other) const { return errorNumber_ == other.errorNumber_; }

private:
    int errorNumber_;
};

// One child process started with fork and exec:
// - the child is killed (SIGKILL) when this program ends, however it ends: no helper may go on
//   working, or hold the user's data, after the program is gone. The kernel ties this to the
//   thread that started the child, so launch() starts it from the child's own reader thread,
//   which lives until the child has exited, and run() from the calling thread, which waits for
//   it: a child outlives the worker thread that asked for it;
// - the environment is exactly the one given (nothing is inherited);
// - standard input is /dev/null, or a pipe the caller writes and closes;
// - standard output and standard error are two pipes drained with poll while the child runs,
//   so a child that writes more than a pipe holds never blocks;
// - no other descriptor of this process reaches the child, and the child starts with default
//   signal dispositions and an empty signal mask;
// - the child is watched through a pidfd, so a signal never reaches a reused process id.
// Output that is still in the pipes when the child exits is drained before the exit is reported.
// Pipes held open by grandchildren are not waited for.
class Subprocess {
public:
    enum class Stream { standardOutput, standardError };
    enum class StandardInput { nullDevice, pipe };

    struct Options {
        std::string executablePath;          // used as is: no PATH search
        std::vector<std::string> arguments;  // after argv[0], which is executablePath
        std::map<std::string, std::string> environment;
        std::optional<std::string> workingDirectory;
        StandardInput standardInput = StandardInput::nullDevice;
    };

    // How the child ended. status is the exit status, or the signal number for a child that a
    // signal ended (NSTask's terminationStatus).
    struct Termination {
        enum class Reason { exit, uncaughtSignal };
        Reason reason = Reason::exit;
        int status = 0;
        bool operator==(const Termination&) const = default;
    };

    // Receives every chunk of output as it arrives, on the process's reader thread. Chunks of one
    // stream arrive in order; chunks are never empty. The reader thread lives until the child has
    // exited, also when the Subprocess object is released before: capture only what outlives the
    // child, or weak references. The reader threads belong to this program: one whose child still
    // runs when the program exits stops reading and is joined, which ends the child.
    using ChunkHandler = std::function<void(Stream stream, std::string_view bytes)>;

    // Starts the child and a reader thread that hands its output to onChunk until the child has
    // exited. Throws SubprocessError when the child cannot be started.
    static std::shared_ptr<Subprocess> launch(const Options& options, ChunkHandler onChunk);

    struct Output {
        Termination termination;
        std::string standardOutput;  // raw bytes
        std::string standardError;   // raw bytes
    };
    // Starts the child, collects both streams on the calling thread and returns when it has
    // exited. Throws SubprocessError when it cannot be started. A stop request kills the child
    // (SIGKILL); the output read until then is returned with that termination.
    static Output run(const Options& options, std::stop_token stop = {});

    // Ignores SIGPIPE for the whole process, once, so that writing to a pipe whose reader is
    // gone fails with EPIPE instead of ending the application. Every launch calls it.
    static void ignoreBrokenPipeSignal();

    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t processIdentifier() const;

    // Writes all bytes to the child's standard input (StandardInput::pipe only), retrying on
    // EINTR. Throws SubprocessError (EPIPE when the child closed it, EBADF after close).
    void writeStandardInput(std::string_view bytes);
    // Closes the writing end, so the child reads end of file. Throws SubprocessError on failure.
    void closeStandardInput();

    // True until the child has exited and its output has been drained.
    bool isRunning() const;
    // Set once isRunning() is false.
    std::optional<Termination> termination() const;
    // Blocks until the child has exited and its output has been drained.
    Termination waitUntilExit() const;
    // Like waitUntilExit, giving up after the timeout.
    std::optional<Termination> waitUntilExit(std::chrono::steady_clock::duration timeout) const;

    // Sends a signal through the pidfd. False when the child is already gone.
    bool sendSignal(int signalNumber) const;
    // SIGTERM: asks the child to end; does not wait.
    bool terminate() const;

    struct State;

private:
    explicit Subprocess(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace nz
