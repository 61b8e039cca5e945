/*
 * Runs a body in a forked child, collects everything it writes to a pipe, and reaps it. The parent
 * reads until end of file, then reports a signal death in place of any partial text.
 */
#include "ChildProcessAnswer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace nz::test {

std::string answerFromChild(const std::function<std::string()>& body, unsigned timeLimitSeconds) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    // In the child, the alarm's default action kills it after the time limit. _exit skips the exit
    // handlers and destructors inherited from the parent.
    if (child == 0) {
        ::close(pipeFds[0]);
        ::alarm(timeLimitSeconds);
        const auto answer = body();
        [[maybe_unused]] const auto written = ::write(pipeFds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[4096];
    ssize_t count;
    // Read returns 0 only after every write end is closed. This is why the parent closes its own
    // write end first; the remaining end closes when the child exits or dies.
    while ((count = ::read(pipeFds[0], buffer, sizeof buffer)) != 0) {
        if (count < 0) {
            if (errno == EINTR) continue;
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // Retries only when interrupted by a signal; the child must be reaped before its status is
    // read.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal overrides whatever the child managed to write before it died.
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return answer;
}

}  // namespace nz::test
