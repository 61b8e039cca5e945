#include "Support/Subprocess.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Support/FileDescriptor.hpp"

namespace nz {

namespace {

struct Pipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

Pipe openPipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) throw SubprocessError(errno);
    return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

SubprocessError::SubprocessError(int errorNumber) : errorNumber_(errorNumber) {}

std::string SubprocessError::description() const { return std::system_category().message(errorNumber_); }

struct Subprocess::State {
    // What the pump does when its stop is requested before the child has exited.
    enum class OnStop { killChild, leaveChild };

    pid_t pid = -1;
    FileDescriptor pidfd;
    FileDescriptor wakeFd;  // eventfd written when the pump's stop is requested
    FileDescriptor outputFd;
    FileDescriptor errorFd;
    ChunkHandler onChunk;

    std::mutex inputMutex;
    FileDescriptor inputFd;

    mutable std::mutex mutex;
    mutable std::condition_variable finished;
    std::optional<Termination> termination;

    void deliver(Stream stream, std::string_view bytes) {
        if (bytes.empty() || !onChunk) return;
        try {
            onChunk(stream, bytes);
        } catch (...) {
            // A handler's failure must not stop the draining of the child's output.
        }
    }

    // Reads once from a pipe; closes it at end of file or on an error.
    void readOnce(FileDescriptor& fd, Stream stream) {
        char buffer[65536];
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count > 0) {
            deliver(stream, std::string_view(buffer, static_cast<std::size_t>(count)));
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.close();
        }
    }

    // After the child's exit: takes what is left in a pipe without waiting for writers that
    // may have inherited it.
    void drainRemaining(FileDescriptor& fd, Stream stream) {
        if (!fd) return;
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
            if (count > 0) {
                deliver(stream, std::string_view(buffer, static_cast<std::size_t>(count)));
            } else if (count < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        fd.close();
    }

    // Drains both pipes until the child has exited, then reaps it. When the stop is requested
    // first, either kills the child and goes on until it has exited, or returns at once and
    // leaves the child, unreaped, to outlive this program.
    void pump(std::stop_token stop, OnStop onStop) {
        std::stop_callback wake(stop, [this] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wakeFd.get(), &one, sizeof one);
        });
        bool exited = false;
        bool killed = false;
        while (!exited) {
            if (stop.stop_requested() && !killed) {
                if (onStop == OnStop::leaveChild) return;
                ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
                killed = true;
            }
            pollfd fds[4];
            nfds_t count = 0;
            int outputIndex = -1, errorIndex = -1;
            if (outputFd) {
                outputIndex = static_cast<int>(count);
                fds[count++] = {outputFd.get(), POLLIN, 0};
            }
            if (errorFd) {
                errorIndex = static_cast<int>(count);
                fds[count++] = {errorFd.get(), POLLIN, 0};
            }
            const int exitIndex = static_cast<int>(count);
            fds[count++] = {pidfd.get(), POLLIN, 0};
            if (!killed) fds[count++] = {wakeFd.get(), POLLIN, 0};
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                break;  // cannot happen with valid descriptors; reap below
            }
            if (outputIndex >= 0 && fds[outputIndex].revents != 0) readOnce(outputFd, Stream::standardOutput);
            if (errorIndex >= 0 && fds[errorIndex].revents != 0) readOnce(errorFd, Stream::standardError);
            if (fds[exitIndex].revents != 0) exited = true;
        }
        drainRemaining(outputFd, Stream::standardOutput);
        drainRemaining(errorFd, Stream::standardError);

        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) {
        }
        Termination result;
        if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
            result.reason = Termination::Reason::uncaughtSignal;
        }
        result.status = info.si_status;
        {
            std::lock_guard lock(mutex);
            termination = result;
        }
        finished.notify_all();
        onChunk = nullptr;  // release what the handler holds as soon as the child is gone
    }
};

namespace {

// Runs in the forked child: only async-signal-safe calls until the exec. Reports a failure's
// error number on reportFd (closed by a successful exec).
[[noreturn]] void failChild(int reportFd, int error) {
    [[maybe_unused]] const auto written = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void execChild(pid_t parent, int inputFd, int outputFd, int errorFd, const char* workingDirectory,
                            const char* path, char* const* argv, char* const* envp, int reportFd) {
    const auto fail = [reportFd](int error) { failChild(reportFd, error); };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have ended before the death signal was armed: then nothing would send it.
    if (::getppid() != parent) ::_exit(127);
    int nullInput = -1;
    if (inputFd < 0) {
        nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nullInput < 0) fail(errno);
        inputFd = nullInput;
    }
    // Moved above the standard descriptors first, so that no dup2 overwrites a later source.
    const int sources[3] = {::fcntl(inputFd, F_DUPFD_CLOEXEC, 3), ::fcntl(outputFd, F_DUPFD_CLOEXEC, 3),
                            ::fcntl(errorFd, F_DUPFD_CLOEXEC, 3)};
    for (int target = 0; target < 3; ++target) {
        if (sources[target] < 0 || ::dup2(sources[target], target) < 0) fail(errno);
    }
    // Everything else closes at the exec, the report pipe included.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
    if (workingDirectory != nullptr && ::chdir(workingDirectory) != 0) fail(errno);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP) ::sigaction(signalNumber, &defaultAction, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    failChild(reportFd, errno);
}

// fork and exec with the pipes as the standard descriptors (inputFd -1: /dev/null), nothing else
// inherited, default signal dispositions, an empty mask and the parent-death signal, which
// posix_spawn cannot set.
pid_t forkChild(const Subprocess::Options& options, int inputFd, int outputFd, int errorFd, char* const* argv,
                char* const* envp) {
    Pipe report = openPipe();
    // No handler of this program may run in the child before its dispositions are reset.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        execChild(parent, inputFd, outputFd, errorFd,
                  options.workingDirectory ? options.workingDirectory->c_str() : nullptr,
                  options.executablePath.c_str(), argv, envp, report.writeEnd.get());
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    report.writeEnd.close();
    if (pid < 0) throw SubprocessError(forkError);
    int childError = 0;
    ssize_t count;
    while ((count = ::read(report.readEnd.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    report.readEnd.close();
    if (count != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw SubprocessError(count == sizeof childError ? childError : EIO);
    }
    return pid;
}

std::shared_ptr<Subprocess::State> spawn(const Subprocess::Options& options) {
    Subprocess::ignoreBrokenPipeSignal();

    auto state = std::make_shared<Subprocess::State>();
    Pipe output = openPipe();
    Pipe error = openPipe();
    const bool pipedInput = options.standardInput == Subprocess::StandardInput::pipe;
    Pipe input;
    if (pipedInput) input = openPipe();

    std::vector<std::string> argumentStorage;
    argumentStorage.reserve(options.arguments.size() + 1);
    argumentStorage.push_back(options.executablePath);
    argumentStorage.insert(argumentStorage.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentStorage;
    for (const auto& [key, value] : options.environment) environmentStorage.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environmentStorage) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t pid =
        forkChild(options, input.readEnd.get(), output.writeEnd.get(), error.writeEnd.get(), argv.data(), envp.data());
    FileDescriptor pidfd(openPidfd(pid));
    FileDescriptor wakeFd(pidfd ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
    if (!wakeFd) {
        const int errorNumber = errno;
        pidfd.close();
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw SubprocessError(errorNumber);
    }
    state->pid = pid;
    state->pidfd = std::move(pidfd);
    state->wakeFd = std::move(wakeFd);
    state->outputFd = std::move(output.readEnd);
    state->errorFd = std::move(error.readEnd);
    state->inputFd = std::move(input.writeEnd);
    return state;
}

// Owns the reader threads of launched children, so that none is left running, detached, while
// the program exits: a reader is joined once its child has exited (at the next launch), and at
// exit the readers still waiting are stopped and joined (which ends their children).
class ReaderThreads {
public:
    static ReaderThreads& shared() {
        static ReaderThreads threads;
        return threads;
    }

    ~ReaderThreads() {
        std::map<std::uint64_t, std::jthread> running;
        {
            std::lock_guard lock(mutex_);
            running.swap(threads_);
        }
        // Each jthread requests its stop and is joined here; the readers still take the mutex.
        running.clear();
    }

    // Starts the child from its own reader thread, whose end (the child's exit, or this
    // program's) is the one its parent-death signal follows; returns once the child runs.
    std::shared_ptr<Subprocess::State> spawnAndStart(const Subprocess::Options& options,
                                                     Subprocess::ChunkHandler onChunk) {
        std::promise<std::shared_ptr<Subprocess::State>> spawned;
        auto result = spawned.get_future();
        {
            std::lock_guard lock(mutex_);
            joinFinished();
            const auto identifier = nextIdentifier_++;
            // options is read only until the promise is kept, while this call waits for it.
            threads_.emplace(identifier, std::jthread([this, identifier, &options, onChunk = std::move(onChunk),
                                                       spawned = std::move(spawned)](std::stop_token stop) mutable {
                                 std::shared_ptr<Subprocess::State> state;
                                 try {
                                     state = spawn(options);
                                     state->onChunk = std::move(onChunk);
                                     spawned.set_value(state);
                                 } catch (...) {
                                     spawned.set_exception(std::current_exception());
                                 }
                                 if (state) state->pump(std::move(stop), Subprocess::State::OnStop::leaveChild);
                                 std::lock_guard lock(mutex_);
                                 finished_.push_back(identifier);
                             }));
        }
        return result.get();
    }

private:
    // A finished reader has left its last locked section, so joining it here cannot block.
    void joinFinished() {
        for (const auto identifier : finished_) threads_.erase(identifier);
        finished_.clear();
    }

    std::mutex mutex_;
    std::map<std::uint64_t, std::jthread> threads_;
    std::vector<std::uint64_t> finished_;
    std::uint64_t nextIdentifier_ = 0;
};

}  // namespace

void Subprocess::ignoreBrokenPipeSignal() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::shared_ptr<Subprocess> Subprocess::launch(const Options& options, ChunkHandler onChunk) {
    return std::shared_ptr<Subprocess>(
        new Subprocess(ReaderThreads::shared().spawnAndStart(options, std::move(onChunk))));
}

Subprocess::Output Subprocess::run(const Options& options, std::stop_token stop) {
    auto state = spawn(options);
    Output output;
    state->onChunk = [&output](Stream stream, std::string_view bytes) {
        (stream == Stream::standardOutput ? output.standardOutput : output.standardError).append(bytes);
    };
    state->pump(std::move(stop), State::OnStop::killChild);
    output.termination = *state->termination;
    return output;
}

Subprocess::Subprocess(std::shared_ptr<State> state) : state_(std::move(state)) {}

Subprocess::~Subprocess() {
    // A child that waits for the end of its input must not outlive its last reader waiting.
    std::lock_guard lock(state_->inputMutex);
    state_->inputFd.close();
}

pid_t Subprocess::processIdentifier() const { return state_->pid; }

void Subprocess::writeStandardInput(std::string_view bytes) {
    std::lock_guard lock(state_->inputMutex);
    if (!state_->inputFd) throw SubprocessError(EBADF);
    while (!bytes.empty()) {
        const ssize_t written = ::write(state_->inputFd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw SubprocessError(errno);
        }
        if (written == 0) throw SubprocessError(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void Subprocess::closeStandardInput() {
    std::lock_guard lock(state_->inputMutex);
    if (!state_->inputFd) throw SubprocessError(EBADF);
    if (!state_->inputFd.close() && errno != EINTR) throw SubprocessError(errno);
}

bool Subprocess::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return !state_->termination.has_value();
}

std::optional<Subprocess::Termination> Subprocess::termination() const {
    std::lock_guard lock(state_->mutex);
    return state_->termination;
}

Subprocess::Termination Subprocess::waitUntilExit() const {
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->termination.has_value(); });
    return *state_->termination;
}

std::optional<Subprocess::Termination> Subprocess::waitUntilExit(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(state_->mutex);
    state_->finished.wait_for(lock, timeout, [&] { return state_->termination.has_value(); });
    return state_->termination;
}

bool Subprocess::sendSignal(int signalNumber) const {
    return ::syscall(SYS_pidfd_send_signal, state_->pidfd.get(), signalNumber, nullptr, 0) == 0;
}

bool Subprocess::terminate() const { return sendSignal(SIGTERM); }

}  // namespace nz
