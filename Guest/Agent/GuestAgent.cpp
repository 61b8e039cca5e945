/*
 * Runs the agent's single-threaded loop: it polls the host port and a signalfd for SIGCHLD, feeds
 * port bytes through the line buffer, decodes each line into a request and writes one encoded
 * reply per line. Start brings up the network, enters the container file system and spawns the
 * first process. Exec spawns another process with an output pipe and waits for it inside the
 * handler, so no further request is read meanwhile. reap collects exited children and records the
 * first process's end or the exec process's status in members that run and exec read.
 */
#include "GuestAgent.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ContainerFileSystem.hpp"
#include "ContainerProcess.hpp"
#include "GuestNetwork.hpp"
#include "GuestSystemError.hpp"

namespace nz {

namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention: a process killed by SIGKILL (9) gives 128 + 9 = 137, and any
// other status gives 255.
int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

// main opens the port non-blocking, so EAGAIN waits up to a second for room and tries again; a
// partial write drops the bytes already sent and continues.
void writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd ready{descriptor, POLLOUT, 0};
                ::poll(&ready, 1, 1000);
                continue;
            }
            throw guestSystemError("write to the host");
        }
        bytes.remove_prefix(std::size_t(written));
    }
}

}  // namespace

// The line buffer's limit is the protocol's largest request, so longer lines come back marked
// oversized.
GuestAgent::GuestAgent(int port, int console) : port_(port), console_(console), lines_(agentMaximumRequestBytes) {
    sigset_t signals;
    sigemptyset(&signals);
    // SIGCHLD is blocked before any child exists, so its signals queue on the signalfd instead of
    // being handled by the default action.
    sigaddset(&signals, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    // Non-blocking lets reap drain every queued signal without waiting.
    childSignals_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (childSignals_ < 0) throw guestSystemError("signalfd");
}

void GuestAgent::run() {
    report("ready");
    char buffer[65536];
    while (!stopRequested_ && !firstProcessExited_) {
        pollfd watched[2] = {{port_, POLLIN, 0}, {childSignals_, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw guestSystemError("poll");
        }
        // Reaping first keeps firstProcessExited_ current before any request is handled.
        if (watched[1].revents) reap();
        if (watched[0].revents & POLLIN) {
            const auto received = ::read(port_, buffer, sizeof buffer);
            if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (received < 0) throw guestSystemError("read from the host");
            // End of file here is not final; the loop ends only on a stop request or the first
            // process's exit.
            if (received == 0) {
                // No host is connected: the port reads end of file until one is. Wait a little.
                ::poll(nullptr, 0, 50);
                continue;
            }
            lines_.append({buffer, std::size_t(received)});
            // One read may carry several lines, or only part of one, which stays in the buffer.
            while (auto line = lines_.next()) {
                if (line->oversized) {
                    // An oversized line's text is dropped, so its id is unknown and the reply
                    // carries none.
                    send(AgentReply::failure(std::nullopt, "request is too large"));
                    continue;
                }
                try {
                    send(handle(decodeAgentRequest(line->text)));
                } catch (const AgentProtocolError& error) {
                    // The id is recovered when the line is at least a JSON object with an unsigned
                    // id, so the host can match the error to its request.
                    send(AgentReply::failure(agentRequestIdentifier(line->text), error.what()));
                }
                // After a stop request, the lines still buffered are not handled.
                if (stopRequested_) break;
            }
        } else if (watched[0].revents & (POLLHUP | POLLERR)) {
            // The host end closed; the port reports this until a host connects again.
            ::poll(nullptr, 0, 50);
        }
    }
    // A stop request takes precedence, so the exit message is shown only when the first process
    // ended on its own.
    if (firstProcessExited_ && !stopRequested_) report("the first process has ended");
}

// Any exception from start or exec becomes a failure reply, and the request's id is always copied
// into the reply. A ping takes the last branch and gets a default-constructed reply.
AgentReply GuestAgent::handle(const AgentRequest& request) {
    AgentReply reply;
    try {
        reply = std::visit(
            [&](const auto& body) -> AgentReply {
                using Body = std::decay_t<decltype(body)>;
                if constexpr (std::is_same_v<Body, AgentStartRequest>) {
                    return start(body.container);
                } else if constexpr (std::is_same_v<Body, AgentExecRequest>) {
                    return exec(body);
                } else if constexpr (std::is_same_v<Body, AgentStopRequest>) {
                    stopRequested_ = true;
                    return {};
                } else {
                    return {};
                }
            },
            request.body);
    } catch (const std::exception& error) {
        reply = AgentReply::failure(std::nullopt, error.what());
    }
    reply.id = request.id;
    return reply;
}

AgentReply GuestAgent::start(const AgentContainer& container) {
    // A failed start may have left half a file system behind: the guest takes no second start.
    if (startAttempted_) return AgentReply::failure(std::nullopt, "the container was already started");
    // Set before any step, so a start that throws halfway still refuses a second attempt.
    startAttempted_ = true;
    // The network is configured before the root changes; the resolver file is written afterwards,
    // inside the container.
    if (container.network) configureGuestNetwork(*container.network);
    enterContainerFileSystem(container);
    firstProcess_ = spawnContainerProcess(container.process, container.process.arguments, console_);
    // Kept so that exec runs later processes with the same user, limits, directory and
    // environment.
    container_ = container;
    report("started the first process " + container.process.arguments.front());
    return {};
}

AgentReply GuestAgent::exec(const AgentExecRequest& request) {
    if (!container_) return AgentReply::failure(std::nullopt, "no container is started");
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) throw guestSystemError("create a pipe");
    // Cleared so that a status left by an earlier exec is not taken for this process.
    execStatus_.reset();
    try {
        execProcess_ = spawnContainerProcess(container_->process, request.arguments, output[1]);
    } catch (...) {
        ::close(output[0]);
        ::close(output[1]);
        throw;
    }
    ::close(output[1]);

    AgentReply reply;
    // The timeout in seconds becomes a steady-clock deadline; for example, 2.5 gives 2500
    // milliseconds.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(request.timeoutSeconds));
    bool outputOpen = true;
    char buffer[65536];
    // Done when the process has exited and its output is drained; a background process that
    // keeps the pipe open does not hold the reply back.
    while (!execStatus_ || outputOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd watched[2] = {{output[0], short(outputOpen ? POLLIN : 0), 0}, {childSignals_, POLLIN, 0}};
        // Once the process has exited, polling with no wait drains only what is already readable;
        // before that, each round waits at most one second.
        const int timeout = execStatus_ ? 0 : int(std::min<long long>(left.count(), 1000));
        const int ready = ::poll(watched, 2, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (watched[1].revents) reap();
        if (outputOpen && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const auto received = ::read(output[0], buffer, sizeof buffer);
            if (received > 0) {
                // Appends only up to the limit and marks truncation. With 100 bytes of room and
                // 300 received, 100 are kept and outputTruncated is set. Room never goes below
                // zero, because the output never grows past the limit.
                const auto room = agentMaximumOutputBytes - reply.output.size();
                reply.output.append(buffer, std::min(room, std::size_t(received)));
                if (std::size_t(received) > room) reply.outputTruncated = true;
            } else if (received == 0 || errno != EINTR) {
                outputOpen = false;
            }
        } else if (execStatus_ && ready == 0) {
            break;
        }
    }
    ::close(output[0]);
    if (!execStatus_) {
        ::kill(-execProcess_, SIGKILL);
        // Reset, so a later reap does not record this process's status as the next exec's.
        execProcess_ = -1;
        return AgentReply::failure(std::nullopt, "the process did not exit within its timeout");
    }
    execProcess_ = -1;
    reply.exitCode = exitCode(*execStatus_);
    return reply;
}

// Several SIGCHLD signals can merge into one, so the signalfd is drained and waitpid then collects
// every exited child, not just one.
void GuestAgent::reap() {
    signalfd_siginfo information;
    while (::read(childSignals_, &information, sizeof information) > 0) {
    }
    int status;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == firstProcess_) {
            firstProcessExited_ = true;
            report("the first process exited with status " + std::to_string(exitCode(status)));
        } else if (pid == execProcess_) {
            execStatus_ = status;
        }
    }
}

void GuestAgent::send(const AgentReply& reply) { writeAll(port_, encodeAgentReply(reply)); }

// The write's result is ignored; a console failure does not stop the agent.
void GuestAgent::report(const std::string& message) const {
    const auto line = "nz-guest-agent: " + message + "\n";
    [[maybe_unused]] auto written = ::write(console_, line.data(), line.size());
}

}  // namespace nz
