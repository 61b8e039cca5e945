#pragma once

// The on-disk state of one stand-in `container` tool, shared by the stand-in program and the
// test helper nz::test::StandInContainer. Every reader and writer holds the lock file while it
// touches state.json or invocations.jsonl.
//
// Layout of a stand-in directory D (made by the helper, or by hand: the link, then
// `D/bin/container stand-in-init [RUNTIME-ARGUMENTS...]` writes the default state):
//   D/bin/container         symbolic link to the built stand-in; the stand-in finds D from the
//                           path it was started through, so no environment variable is needed
//   D/state/state.json      service, versions, images, containers, runtime settings, scripts
//   D/state/lock            flock(2) lock
//   D/state/invocations.jsonl  one JSON object per invocation: command, arguments, environment
//   D/state/logs/<name>.log the runtime's standard output and standard error

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace nz::standin {

struct StateFiles {
    std::filesystem::path directory;

    std::filesystem::path stateFile() const { return directory / "state.json"; }
    std::filesystem::path lockFile() const { return directory / "lock"; }
    std::filesystem::path invocationsFile() const { return directory / "invocations.jsonl"; }
    std::filesystem::path logsDirectory() const { return directory / "logs"; }
    std::filesystem::path logFile(const std::string& containerName) const {
        return logsDirectory() / (containerName + ".log");
    }
};

// Exclusive lock on the state directory for the lifetime of the object.
class StateLock {
public:
    explicit StateLock(const StateFiles& files) {
        fd_ = ::open(files.lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open stand-in lock");
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock");
        }
    }
    ~StateLock() { ::close(fd_); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_ = -1;
};

inline nlohmann::json defaultState() {
    return {
        {"service", {{"running", true}}},
        {"version",
         {{"tool", "1.3.0"},
          {"apiServer", "container-apiserver version 1.3.0 (build: release, commit: 5e1f2ab)"},
          {"shape", "array"}}},
        {"images", nlohmann::json::object()},
        {"build", {{"digest", nullptr}}},
        {"runtime", {{"executable", nullptr}, {"arguments", nlohmann::json::array()}}},
        {"containers", nlohmann::json::object()},
        {"script", {{"next", nlohmann::json::object()}, {"always", nlohmann::json::object()}}},
    };
}

// Callers hold the lock.
inline nlohmann::json readState(const StateFiles& files) {
    std::ifstream input(files.stateFile());
    if (!input) throw std::runtime_error("stand-in state missing at " + files.stateFile().string());
    return nlohmann::json::parse(input);
}

inline void writeState(const StateFiles& files, const nlohmann::json& state) {
    const auto temporary = files.directory / "state.json.tmp";
    {
        std::ofstream output(temporary, std::ios::trunc);
        output << state.dump(2) << '\n';
        if (!output) throw std::runtime_error("cannot write stand-in state");
    }
    std::filesystem::rename(temporary, files.stateFile());
}

// The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat), which
// tells a process apart from a later one with the same id; nothing when there is no process.
// Read with read(2): a process that ends between the open and the read makes the read fail
// with ESRCH, which a stream would throw (and `stop` would fail) instead of saying "gone".
inline std::optional<unsigned long long> processStartTime(pid_t pid, char* stateOut = nullptr) {
    const int file = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    std::string text;
    char buffer[1024];
    while (true) {
        const ssize_t count = ::read(file, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            ::close(file);
            return std::nullopt;
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(file);
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    char state = '?';
    fields >> state;
    if (stateOut) *stateOut = state;
    // Field 3 is the state; the start time is field 22.
    for (int index = 4; index <= 22; ++index) fields >> field;
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

// True while the recorded process runs (not a zombie, not a later process with the same id).
inline bool processAlive(pid_t pid, unsigned long long startTime) {
    if (pid <= 0) return false;
    char state = '?';
    const auto current = processStartTime(pid, &state);
    return current && *current == startTime && state != 'Z' && state != 'X';
}

}  // namespace nz::standin
