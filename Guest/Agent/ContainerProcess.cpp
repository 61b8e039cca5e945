/*
 * Forks a child that sets itself up step by step and then executes the container program,
 * reporting a failed step back over a close-on-exec pipe. The parent blocks on that pipe. A
 * successful exec closes the child's write end, so the read sees end of file and the child's pid
 * is returned; a failed step writes a ChildFailure, which the parent turns into an exception. The
 * step counter in runChild indexes stepNames, so the two must stay in the same order. The argument
 * and environment pointer arrays are built before the fork.
 */
#include "ContainerProcess.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "GuestSystemError.hpp"

namespace nz {

namespace {

// What the child tells the parent when a step fails: the step's number and the error number.
struct ChildFailure {
    // Index into stepNames, counted by runChild.
    int step;
    // errno as it was right after the failing call.
    int errorNumber;
};

constexpr const char* stepNames[] = {"open /dev/null",
                                     "redirect output",
                                     "start a session",
                                     "change directory",
                                     "set the open-files limit",
                                     "drop the bounding capabilities",
                                     "clear the groups",
                                     "set the group",
                                     "set the user",
                                     "clear the ambient capabilities",
                                     "clear the capabilities",
                                     "set no-new-privileges",
                                     "execute"};

// A single small struct is written to the pipe. _exit skips exit handlers and stdio flushing
// copied from the parent, and 127 is the code shells use for a command that could not be run.
[[noreturn]] void fail(int reportDescriptor, int step) {
    const ChildFailure failure{step, errno};
    [[maybe_unused]] auto written = ::write(reportDescriptor, &failure, sizeof failure);
    ::_exit(127);
}

[[noreturn]] void runChild(const AgentProcess& settings, char* const* argv, char* const* envp, int output, int report) {
    int step = 0;
    // Close-on-exec keeps this descriptor from surviving the exec; the copy that dup2 makes on
    // descriptor 0 does not carry the flag.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) fail(report, step);
    ++step;
    if (::dup2(null, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) fail(report, step);
    ++step;
    // The child becomes leader of a new session and process group, which lets the agent kill the
    // whole group by its pid.
    if (::setsid() < 0) fail(report, step);
    ++step;
    if (::chdir(settings.workingDirectory.c_str()) != 0) fail(report, step);
    ++step;
    const rlimit limit{settings.openFilesSoftLimit, settings.openFilesHardLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail(report, step);
    ++step;
    // The bounding set can only shrink while CAP_SETPCAP is held, so before the ids change.
    for (int capability = 0; capability <= 63; ++capability) {
        // EINVAL means a number beyond the kernel's last capability, so looping to 63 tolerates
        // kernels with fewer capabilities.
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) fail(report, step);
    }
    ++step;
    // The groups and group id change before the user id, because once setresuid leaves uid 0 the
    // process may no longer change them.
    if (::setgroups(0, nullptr) != 0) fail(report, step);
    ++step;
    if (::setresgid(settings.groupID, settings.groupID, settings.groupID) != 0) fail(report, step);
    ++step;
    if (::setresuid(settings.userID, settings.userID, settings.userID) != 0) fail(report, step);
    ++step;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) fail(report, step);
    ++step;
    // Leaving uid 0 empties the permitted and effective sets, but not the inheritable one, and a
    // process that stays uid 0 keeps them all: clear every set explicitly.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // An all-zero data array empties the effective, permitted and inheritable sets for this
    // process (pid 0 in the header).
    if (::syscall(SYS_capset, &header, data) != 0) fail(report, step);
    ++step;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(report, step);
    ++step;
    // Setting environ directly makes execvp search the PATH of the container's environment rather
    // than the agent's.
    environ = const_cast<char**>(envp);
    ::execvp(argv[0], argv);
    // Reached only when execvp returned, that is, when it failed.
    fail(report, step);
}

// The pointers point into texts, which must stay alive and unchanged until the exec; a null
// pointer ends the array, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

pid_t spawnContainerProcess(const AgentProcess& settings, const std::vector<std::string>& arguments,
                            int outputDescriptor) {
    // Mutable copies give the non-const char* that exec takes.
    auto argumentTexts = arguments;
    auto environmentTexts = settings.environment;
    const auto argv = pointers(argumentTexts);
    const auto envp = pointers(environmentTexts);

    int report[2];
    // Both ends are close-on-exec, so a successful exec closes the child's write end with no extra
    // step.
    if (::pipe2(report, O_CLOEXEC) != 0) throw guestSystemError("create a pipe");
    const pid_t child = ::fork();
    if (child < 0) {
        // errno is saved before close can overwrite it.
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw guestSystemError("fork", error);
    }
    if (child == 0) {
        ::close(report[0]);
        runChild(settings, argv.data(), envp.data(), outputDescriptor, report[1]);
    }
    ::close(report[1]);
    ChildFailure failure{};
    ssize_t received;
    // EINTR only repeats the read. End of file means the exec succeeded, because this process
    // closed its own write end first.
    do {
        received = ::read(report[0], &failure, sizeof failure);
    } while (received < 0 && errno == EINTR);
    ::close(report[0]);
    // Only a whole ChildFailure counts as a failure; any other result returns the child's pid.
    if (received == sizeof failure) {
        // The child has exited (or is about to) with 127; the agent's reaper collects it.
        const auto step = std::string(stepNames[failure.step]);
        // For the exec step, the error names the program that could not be executed.
        throw guestSystemError(step == "execute" ? "execute " + arguments.front() : step, failure.errorNumber);
    }
    return child;
}

}  // namespace nz
