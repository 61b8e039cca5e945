// Stand-in for Apple's `container` tool: a stateful emulator of the invocations this program
// makes (system version/status/start, build, image inspect/delete, list, run, inspect, logs,
// stop, delete). Its state lives in the directory described in StandInState.hpp; tests script
// it through nz::test::StandInContainer. `run` starts the stand-in runtime as a detached process
// that listens on the published loopback port.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "StandInState.hpp"

// The process environment, read by ownEnvironment both to record each invocation and to resolve
// each "--env NAME" in `run`.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nz::standin::StateFiles;
using nz::standin::StateLock;

// Exit status for every usage error (unknown option, missing value or argument, unknown command);
// other emulated failures use 1.
constexpr int usageStatus = 64;

// Everything one invocation's handler needs: where the state lives, the command key made by
// commandKey, and the words that follow it.
struct Context {
    StateFiles files;
    std::string command;                 // "system version", "run", ...
    std::vector<std::string> arguments;  // after the command words
};

// Thrown through fail and caught only in main, which prints the message on standard error and
// exits with the status. Handlers therefore give up from any depth without printing anything
// themselves.
struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void fail(int status, const std::string& message) { throw Failure{status, message}; }

// Splits each "NAME=VALUE" entry at its first '='. Entries without '=' are skipped, and for a
// repeated name emplace keeps the first value.
std::map<std::string, std::string> ownEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

// The path this program was started through, before links are resolved: the stand-in directory
// is found from it.
fs::path invokedPath(const char* argv0) {
    // AT_EXECFN is the path handed to execve, so a start through D/bin/container yields that
    // link's path rather than the built program's. argv[0] is the fallback when the entry is
    // absent or empty. A relative result is made absolute against the current directory.
    const char* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    fs::path path = name && *name ? name : argv0;
    return fs::absolute(path);
}

// Each digest byte becomes two lowercase hex digits, high nibble first, so a SHA-256 digest gives
// 64 characters.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int index = 0; index < length; ++index) {
        text.push_back(hex[digest[index] >> 4]);
        text.push_back(hex[digest[index] & 15]);
    }
    return text;
}

// A missing or unreadable file yields an empty string rather than an error. `logs` relies on this
// for a container whose log was never written.
std::string readFile(const fs::path& path) {
    std::ifstream input(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
}

// ---- containers -------------------------------------------------------------------------------

// The runtime's process id; 0 for a container without one (added by a test as a leftover).
pid_t recordedPid(const json& container) {
    // A missing or null "pid" gives 0, which every caller treats as "no runtime process".
    return container.contains("pid") && container["pid"].is_number() ? container["pid"].get<pid_t>() : 0;
}

// The recorded start time is compared as well as the id, so a later process that reuses the id is
// not taken for the runtime. Only called after the pid check, because containers with pid 0 have
// no "pidStartTime".
bool runtimeAlive(const json& container) {
    const pid_t pid = recordedPid(container);
    return pid > 0 && nz::standin::processAlive(pid, container["pidStartTime"].get<unsigned long long>());
}

// The status the tool reports: a recorded "running" container whose runtime is gone is stopped.
std::string currentStatus(const json& container) {
    // Only a "running" record that has a runtime pid is checked against the live process. A
    // leftover added with pid 0 keeps whatever status it was given, so a "running" leftover stays
    // running forever.
    const std::string recorded = container.value("status", "stopped");
    if (recorded == "running" && recordedPid(container) > 0 && !runtimeAlive(container)) {
        return "stopped";
    }
    return recorded;
}

// Builds the record that both `list` and `inspect` print from one stored container. The
// environment map becomes a list of "NAME=VALUE" strings, and each mount becomes a virtiofs entry
// with source and destination. The publish records are copied unchanged. The network address,
// platform and init executable are fixed values.
json snapshot(const json& container) {
    json environment = json::array();
    const json variables = container.value("environment", json::object());
    for (const auto& [name, value] : variables.items()) {
        environment.push_back(name + "=" + value.get<std::string>());
    }
    json mounts = json::array();
    const json recordedMounts = container.value("mounts", json::array());
    for (const auto& mount : recordedMounts) {
        mounts.push_back({{"type", {{"virtiofs", json::object()}}},
                          {"source", mount["source"]},
                          {"destination", mount["target"]},
                          {"options", json::array()}});
    }
    return {
        {"status", currentStatus(container)},
        {"configuration",
         {
             {"id", container["name"]},
             {"image", {{"reference", container.value("image", "")}}},
             {"labels", container.value("labels", json::object())},
             {"initProcess",
              {{"executable", "/usr/local/bin/runtime-entry"},
               {"arguments", json::array()},
               {"environment", environment},
               {"workingDirectory", container.value("workdir", "/")},
               {"user", {{"id", {{"uid", container.value("uid", 0)}, {"gid", container.value("gid", 0)}}}}}}},
             {"mounts", mounts},
             {"publishedPorts", container.value("publish", json::array())},
             {"readOnly", container.value("readOnly", false)},
             {"platform", {{"os", "linux"}, {"architecture", "arm64"}}},
         }},
        {"networks", json::array({{{"network", "default"}, {"address", "192.168.64.2/24"}}})},
    };
}

// Polls every 20 ms and returns at the deadline whether or not the process has ended. A zero limit
// checks once and returns.
void waitUntilGone(const json& container, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (runtimeAlive(container) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void signalRuntime(const json& container, int signalNumber) {
    // Signals only after the liveness check, so no signal is sent to an unrelated process that has
    // reused the recorded id. A container without a runtime is left alone.
    if (runtimeAlive(container)) ::kill(container["pid"].get<pid_t>(), signalNumber);
}

// ---- commands ---------------------------------------------------------------------------------

void requireService(const json& state) {
    // Called by every handler except the three "system" ones, once the state has been read under
    // the lock.
    if (!state["service"].value("running", false)) {
        fail(1, "Error: internalError: \"failed to connect to the container API server: service is not running\"");
    }
}

// Reports versions even while the service is stopped. The lock is released before printing, since
// the state is only read.
int systemVersion(const Context& context) {
    json state;
    {
        StateLock lock(context.files);
        state = nz::standin::readState(context.files);
    }
    const auto& version = state["version"];
    json entries = json::array();
    entries.push_back({{"appName", "container"},
                       {"version", version.value("tool", "1.3.0")},
                       {"buildType", "release"},
                       {"commit", "5e1f2ab"}});
    // The API server entry appears only while the service runs and its text is not null;
    // setAPIServerVersion with nothing stores null.
    if (state["service"].value("running", false) && version.contains("apiServer") && !version["apiServer"].is_null()) {
        entries.push_back({{"appName", "container-apiserver"},
                           {"version", version["apiServer"]},
                           {"buildType", "release"},
                           {"commit", "5e1f2ab"}});
    }
    // The "envelope" shape wraps the same entries as {"items": [...]}; any other shape value
    // prints the bare array.
    const json report = version.value("shape", "array") == "envelope" ? json{{"items", entries}} : entries;
    std::cout << report.dump() << '\n';
    return 0;
}

// Unlike the emulated commands, which fail through requireService, a stopped service here gives
// status 1 with a message and no JSON.
int systemStatus(const Context& context) {
    StateLock lock(context.files);
    const auto state = nz::standin::readState(context.files);
    if (!state["service"].value("running", false)) {
        std::cerr << "apiserver is not running and not registered with launchd\n";
        return 1;
    }
    std::cout << json{{"status", "running"}, {"appRoot", context.files.directory.string()}}.dump() << '\n';
    return 0;
}

// Always succeeds and is idempotent; nothing else changes in the state.
int systemStart(const Context& context) {
    StateLock lock(context.files);
    auto state = nz::standin::readState(context.files);
    state["service"]["running"] = true;
    nz::standin::writeState(context.files, state);
    std::cout << "Verifying apiserver is running...\n";
    return 0;
}

// Arguments are parsed and the context and Containerfile checked before the lock is taken. A
// missing context or file therefore fails with status 1 even while the service is stopped.
int build(const Context& context) {
    std::optional<std::string> file, tag, buildContext;
    const auto& arguments = context.arguments;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const auto& argument = arguments[index];
        auto value = [&]() -> std::string {
            // Options that take a value consume the next word; a value-taking option as the last
            // word is a usage error.
            if (index + 1 >= arguments.size()) fail(usageStatus, "Error: Missing value for '" + argument + "'");
            return arguments[++index];
        };
        if (argument == "--file" || argument == "-f") file = value();
        else if (argument == "--tag" || argument == "-t") tag = value();
        else if (argument == "--platform" || argument == "--progress" || argument == "--arch" || argument == "--os")
            value();
        else if (argument.starts_with("-")) fail(usageStatus, "Error: Unknown option '" + argument + "'");
        else buildContext = argument;
    }
    // A later bare word replaces an earlier one, so the last positional argument is the context.
    if (!tag || !buildContext) fail(usageStatus, "Error: build needs --tag and a context directory");
    if (!fs::is_directory(*buildContext)) fail(1, "Error: build context " + *buildContext + " is not a directory");
    // Without --file the definition is the context's "Dockerfile". A --file path is used as given,
    // relative to the current directory and not to the context.
    const fs::path containerfile = file ? fs::path(*file) : fs::path(*buildContext) / "Dockerfile";
    if (!fs::is_regular_file(containerfile)) fail(1, "Error: " + containerfile.string() + " not found");

    StateLock lock(context.files);
    auto state = nz::standin::readState(context.files);
    requireService(state);
    std::string digest;
    // A digest set with setBuildDigest wins. Otherwise the hash covers the file's bytes, a newline
    // and the tag, so the same file under two tags gives two digests. Building an existing tag
    // overwrites its digest.
    if (state["build"].contains("digest") && state["build"]["digest"].is_string()) {
        digest = state["build"]["digest"];
    } else {
        digest = "sha256:" + sha256Hex(readFile(containerfile) + "\n" + *tag);
    }
    state["images"][*tag] = digest;
    nz::standin::writeState(context.files, state);
    std::cout << "#1 [internal] load build definition from " << containerfile.filename().string() << "\n"
              << "#1 DONE 0.0s\n#2 exporting to oci image format\n#2 DONE 0.1s\n"
              << "Successfully built " << *tag << "\n";
    return 0;
}

// All references are checked before anything is printed, so one unknown image fails the whole
// command with no output.
int imageInspect(const Context& context) {
    if (context.arguments.empty()) fail(usageStatus, "Error: Missing expected argument '<images>'");
    StateLock lock(context.files);
    const auto state = nz::standin::readState(context.files);
    requireService(state);
    json records = json::array();
    for (const auto& reference : context.arguments) {
        if (!state["images"].contains(reference)) fail(1, "Error: notFound: \"image " + reference + " not found\"");
        records.push_back({{"name", reference},
                           {"configuration",
                            {{"name", reference},
                             {"descriptor",
                              {{"digest", state["images"][reference]},
                               {"mediaType", "application/vnd.oci.image.index.v1+json"},
                               {"size", 1024}}}}}});
    }
    std::cout << records.dump(2) << '\n';
    return 0;
}

// Without --force, an unknown reference throws before writeState, so none of the references is
// removed, although earlier names may already have been printed.
int imageDelete(const Context& context) {
    bool force = false;
    std::vector<std::string> references;
    for (const auto& argument : context.arguments) {
        if (argument == "--force" || argument == "-f") force = true;
        else if (argument.starts_with("-")) fail(usageStatus, "Error: Unknown option '" + argument + "'");
        else references.push_back(argument);
    }
    if (references.empty()) fail(usageStatus, "Error: Missing expected argument '<images>'");
    StateLock lock(context.files);
    auto state = nz::standin::readState(context.files);
    requireService(state);
    for (const auto& reference : references) {
        if (!state["images"].contains(reference)) {
            if (force) continue;
            fail(1, "Error: notFound: \"image " + reference + " not found\"");
        }
        state["images"].erase(reference);
        std::cout << reference << '\n';
    }
    nz::standin::writeState(context.files, state);
    return 0;
}

// "--format" needs a following word. Without one it falls through to the unknown-option error. Any
// value other than "json" selects the plain table.
int list(const Context& context) {
    bool all = false, asJSON = false;
    const auto& arguments = context.arguments;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (arguments[index] == "--all" || arguments[index] == "-a") {
            all = true;
        } else if (arguments[index] == "--format" && index + 1 < arguments.size()) {
            asJSON = arguments[++index] == "json";
        } else {
            fail(usageStatus, "Error: Unknown option '" + arguments[index] + "'");
        }
    }
    StateLock lock(context.files);
    const auto state = nz::standin::readState(context.files);
    requireService(state);
    json records = json::array();
    for (const auto& [name, container] : state["containers"].items()) {
        // Without --all only containers whose current status is "running" are listed, so one whose
        // runtime has exited drops out.
        if (all || currentStatus(container) == "running") records.push_back(snapshot(container));
    }
    if (asJSON) {
        std::cout << records.dump() << '\n';
    } else {
        std::cout << "ID  IMAGE  OS  ARCH  STATE  ADDR\n";
        for (const auto& record : records) {
            std::cout << record["configuration"]["id"].get<std::string>() << "  "
                      << record["configuration"]["image"]["reference"].get<std::string>() << "  linux  arm64  "
                      << record["status"].get<std::string>() << "  192.168.64.2\n";
        }
    }
    return 0;
}

// Unknown names are skipped rather than failing, so inspecting only unknown names prints [] with
// status 0.
int inspect(const Context& context) {
    if (context.arguments.empty()) fail(usageStatus, "Error: Missing expected argument '<containers>'");
    StateLock lock(context.files);
    const auto state = nz::standin::readState(context.files);
    requireService(state);
    json records = json::array();
    for (const auto& name : context.arguments) {
        if (state["containers"].contains(name)) records.push_back(snapshot(state["containers"][name]));
    }
    std::cout << records.dump(2) << '\n';
    return 0;
}

// Returns a copy of the record and releases the lock. Callers that later change the state take the
// lock again and re-read it.
json findContainer(const Context& context, const std::string& name) {
    StateLock lock(context.files);
    const auto state = nz::standin::readState(context.files);
    requireService(state);
    if (!state["containers"].contains(name)) fail(1, "Error: notFound: \"container " + name + " not found\"");
    return state["containers"][name];
}

// A later bare word replaces an earlier one as the container name. A "-n" with no following word
// falls through to the unknown-option error.
int logs(const Context& context) {
    std::optional<std::size_t> lines;
    std::optional<std::string> name;
    const auto& arguments = context.arguments;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (arguments[index] == "-n" && index + 1 < arguments.size()) {
            try {
                lines = std::stoul(arguments[++index]);
            } catch (...) {
                fail(usageStatus, "Error: invalid line count '" + arguments[index] + "'");
            }
        } else if (arguments[index].starts_with("-")) {
            fail(usageStatus, "Error: Unknown option '" + arguments[index] + "'");
        } else {
            name = arguments[index];
        }
    }
    if (!name) fail(usageStatus, "Error: Missing expected argument '<container>'");
    // Called only for its failure: an unknown container, or a stopped service, ends the command
    // before the log is read.
    findContainer(context, *name);
    const std::string text = readFile(context.files.logFile(*name));
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Each piece keeps its trailing newline, and a final line without one is kept as its own
    // piece.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    // For example, 5 pieces with -n 2 give first = 3, printing pieces 3 and 4. A count of at least
    // the line count, or no -n, prints everything.
    const std::size_t first = lines && *lines < pieces.size() ? pieces.size() - *lines : 0;
    for (std::size_t index = first; index < pieces.size(); ++index) std::cout << pieces[index];
    return 0;
}

// The pid check keeps a stop from marking a different container that was deleted and re-created
// under the same name meanwhile. The exit code is not set here; the monitor in launchDetached
// records it when the runtime ends.
void markStopped(const Context& context, const std::string& name, pid_t pid) {
    StateLock lock(context.files);
    auto state = nz::standin::readState(context.files);
    if (!state["containers"].contains(name)) return;
    auto& container = state["containers"][name];
    if (recordedPid(container) != pid) return;
    container["status"] = "stopped";
    nz::standin::writeState(context.files, state);
}

int stop(const Context& context) {
    // The default of 5 seconds applies when --time is absent; a negative value is clamped to 0
    // below.
    long seconds = 5;
    std::vector<std::string> names;
    const auto& arguments = context.arguments;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if ((arguments[index] == "--time" || arguments[index] == "-t") && index + 1 < arguments.size()) {
            try {
                seconds = std::stol(arguments[++index]);
            } catch (...) {
                fail(usageStatus, "Error: invalid time '" + arguments[index] + "'");
            }
        } else if (arguments[index].starts_with("-")) {
            fail(usageStatus, "Error: Unknown option '" + arguments[index] + "'");
        } else {
            names.push_back(arguments[index]);
        }
    }
    if (names.empty()) fail(usageStatus, "Error: Missing expected argument '<containers>'");
    for (const auto& name : names) {
        // Each name is handled in turn, so an unknown name fails after the earlier names have
        // already been stopped and printed.
        const auto container = findContainer(context, name);
        signalRuntime(container, SIGTERM);
        waitUntilGone(container, std::chrono::seconds(std::max(0L, seconds)));
        // SIGKILL reaches the runtime only when it outlived the SIGTERM wait, since signalRuntime
        // checks liveness first.
        signalRuntime(container, SIGKILL);
        waitUntilGone(container, std::chrono::seconds(5));
        // For a leftover with pid 0, no signal is sent and recordedPid gives 0, which matches, so
        // the record is still marked stopped.
        markStopped(context, name, recordedPid(container));
        std::cout << name << '\n';
    }
    return 0;
}

int remove(const Context& context) {
    bool force = false;
    std::vector<std::string> names;
    for (const auto& argument : context.arguments) {
        if (argument == "--force" || argument == "-f") force = true;
        else if (argument.starts_with("-")) fail(usageStatus, "Error: Unknown option '" + argument + "'");
        else names.push_back(argument);
    }
    if (names.empty()) fail(usageStatus, "Error: Missing expected argument '<containers>'");
    for (const auto& name : names) {
        const auto container = findContainer(context, name);
        // A leftover recorded as "running" counts as running, so it too needs --force, though
        // there is no process to kill.
        if (currentStatus(container) == "running") {
            if (!force) fail(1, "Error: invalidState: \"container " + name + " is running\"");
            signalRuntime(container, SIGKILL);
            waitUntilGone(container, std::chrono::seconds(5));
        }
        {
            // The state is re-read under a fresh lock, so changes other invocations made while the
            // runtime was being killed are kept.
            StateLock lock(context.files);
            auto state = nz::standin::readState(context.files);
            state["containers"].erase(name);
            nz::standin::writeState(context.files, state);
        }
        std::error_code ignored;
        // A missing log file is not an error.
        fs::remove(context.files.logFile(name), ignored);
        std::cout << name << '\n';
    }
    return 0;
}

// ---- run --------------------------------------------------------------------------------------

struct RunRequest {
    // Defaults to "standin-<pid of this invocation>" in run when --name is absent.
    std::optional<std::string> name;
    std::map<std::string, std::string> labels;
    // Stored and reported by inspect only; the runtime process is not started under these ids.
    long uid = 0, gid = 0;
    std::vector<json> publish;  // hostAddress, hostPort, containerPort, proto
    std::vector<json> mounts;   // source, target
    std::optional<std::string> workdir;
    bool readOnly = false;
    // The raw --env words, "NAME=VALUE" or "NAME", resolved in run.
    std::vector<std::string> envSpecs;
    std::string image;
    std::vector<std::string> commandArguments;
};

// Splits "a=1,b=2" at commas into {a:1, b:2}. Items without '=' are ignored and a repeated key
// keeps its last value. An empty text gives no entries.
std::map<std::string, std::string> keyValues(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(',', start), text.size());
        const auto item = text.substr(start, end - start);
        const auto equals = item.find('=');
        if (equals != std::string::npos) values[item.substr(0, equals)] = item.substr(equals + 1);
        start = end + 1;
    }
    return values;
}

json parsePublish(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (auto colon = text.find(':'); colon != std::string::npos; colon = text.find(':', start)) {
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    parts.push_back(text.substr(start));
    if (parts.size() == 2) parts.insert(parts.begin(), "0.0.0.0");
    // Any other number of colon-separated parts, one or four and more, is a usage error.
    if (parts.size() != 3) fail(usageStatus, "Error: invalid publish argument '" + text + "'");
    auto containerPort = parts[2];
    std::string proto = "tcp";
    if (const auto slash = containerPort.find('/'); slash != std::string::npos) {
        proto = containerPort.substr(slash + 1);
        containerPort = containerPort.substr(0, slash);
    }
    // A port that is not a number makes std::stoi throw, which becomes the same usage error.
    try {
        return {{"hostAddress", parts[0]},
                {"hostPort", std::stoi(parts[1])},
                {"containerPort", std::stoi(containerPort)},
                {"proto", proto}};
    } catch (...) {
        fail(usageStatus, "Error: invalid publish argument '" + text + "'");
    }
}

// Options stop at the first word not starting with '-'; that word is the image, and every word
// after it goes to the runtime unchanged, even if it looks like an option.
RunRequest parseRun(const std::vector<std::string>& arguments) {
    RunRequest request;
    std::size_t index = 0;
    auto value = [&](const std::string& option) -> std::string {
        if (index + 1 >= arguments.size()) fail(usageStatus, "Error: Missing value for '" + option + "'");
        return arguments[++index];
    };
    for (; index < arguments.size(); ++index) {
        const auto& argument = arguments[index];
        if (!argument.starts_with("-")) break;
        if (argument == "--detach" || argument == "-d" || argument == "--init" || argument == "--rm" ||
            argument == "--remove" || argument == "-i" || argument == "--interactive" || argument == "-t" ||
            argument == "--tty") {
        } else if (argument == "--read-only") {
            request.readOnly = true;
        } else if (argument == "--name") {
            request.name = value(argument);
        } else if (argument == "--label" || argument == "-l") {
            const auto label = value(argument);
            const auto equals = label.find('=');
            // "--label key" with no '=' stores the key with an empty value. A repeated key keeps
            // its last value.
            request.labels[label.substr(0, equals)] = equals == std::string::npos ? "" : label.substr(equals + 1);
        } else if (argument == "--uid") {
            // A non-numeric id makes std::stol throw a standard exception, which main reports with
            // status 1 rather than as a usage error.
            request.uid = std::stol(value(argument));
        } else if (argument == "--gid") {
            request.gid = std::stol(value(argument));
        } else if (argument == "--publish" || argument == "-p") {
            request.publish.push_back(parsePublish(value(argument)));
        } else if (argument == "--mount") {
            auto values = keyValues(value(argument));
            // "source" is preferred over "src", and "target" over "destination". Reading a missing
            // key through operator[] yields an empty string, which the check below rejects.
            const auto source = values.count("source") ? values["source"] : values["src"];
            const auto target = values.count("target") ? values["target"] : values["destination"];
            if (source.empty() || target.empty()) fail(usageStatus, "Error: invalid mount '" + arguments[index] + "'");
            request.mounts.push_back({{"source", source}, {"target", target}});
        } else if (argument == "--volume" || argument == "-v") {
            const auto text = value(argument);
            const auto colon = text.find(':');
            // Only the first colon splits, so "/a:/b:ro" gives the target "/b:ro".
            if (colon == std::string::npos) fail(usageStatus, "Error: invalid volume '" + text + "'");
            request.mounts.push_back({{"source", text.substr(0, colon)}, {"target", text.substr(colon + 1)}});
        } else if (argument == "--workdir" || argument == "-w") {
            request.workdir = value(argument);
        } else if (argument == "--env" || argument == "-e") {
            request.envSpecs.push_back(value(argument));
        } else if (argument == "--cpus" || argument == "-c" || argument == "--memory" || argument == "-m" ||
                   argument == "--ulimit" || argument == "--tmpfs" || argument == "--cap-drop" ||
                   argument == "--cap-add" || argument == "--platform" || argument == "--os" || argument == "--arch" ||
                   argument == "--network" || argument == "--entrypoint" || argument == "--user" || argument == "-u") {
            value(argument);
        } else {
            fail(usageStatus, "Error: Unknown option '" + argument + "'");
        }
    }
    // Reached when every word was an option, so there is no image.
    if (index >= arguments.size()) fail(usageStatus, "Error: Missing expected argument '<image>'");
    request.image = arguments[index++];
    request.commandArguments.assign(arguments.begin() + static_cast<long>(index), arguments.end());
    return request;
}

// A container path under a mount becomes the host path behind it (the longest target wins).
std::string hostPathFor(const std::string& value, const std::vector<json>& mounts) {
    // For example, with mounts /work to /tmp/a and /work/data to /tmp/b, "/work/data/x" becomes
    // "/tmp/b/x", and "/workshop" is left unchanged because only whole path components match.
    std::string best;
    std::string replacement = value;
    for (const auto& mount : mounts) {
        const std::string target = mount["target"];
        // Requiring "/" after the target keeps a target from matching a longer sibling name.
        if ((value == target || value.starts_with(target + "/")) && target.size() > best.size()) {
            best = target;
            replacement = mount["source"].get<std::string>() + value.substr(target.size());
        }
    }
    return replacement;
}

// Tests the port by binding a throwaway socket with SO_REUSEADDR, then closing it. The port is
// free only at that moment, and the runtime binds it later.
bool portIsFree(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) == 0;
    ::close(fd);
    return free;
}

fs::path runtimeExecutable(const json& state) {
    if (state["runtime"].contains("executable") && state["runtime"]["executable"].is_string()) {
        return state["runtime"]["executable"].get<std::string>();
    }
    return fs::canonical("/proc/self/exe").parent_path() / "fake-runtime";
}

// Retries after EINTR and after short writes. It returns silently on any other error or a
// zero-byte write, so the reader must check how much arrived.
void writeAllTo(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// The runtime's id and start time, stored together so later liveness checks can tell it from a
// process that reuses the id.
struct Launched {
    pid_t pid = 0;
    unsigned long long startTime = 0;
};

// Starts the runtime inside a new session under a small monitor process that records its exit.
// The monitor gives this process the runtime's id through `ready` and waits for `ack` (closed
// once the container is recorded) before it watches the runtime, so an early exit is never lost.
Launched launchDetached(const Context& context, const std::string& name, const fs::path& executable,
                        const std::vector<std::string>& runtimeArguments,
                        const std::map<std::string, std::string>& environment, const std::string& workingDirectory,
                        int& ackWriteEnd) {
    // Both pipes are close-on-exec, so the runtime never inherits them.
    int ready[2], ack[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(ack, O_CLOEXEC) != 0) fail(1, "Error: pipe failed");
    // Flushes buffered C output so the forked monitor does not write it a second time.
    std::fflush(nullptr);
    const pid_t monitor = ::fork();
    if (monitor < 0) fail(1, "Error: fork failed");
    // Monitor process: it leaves the caller's session and standard streams, so the tool's caller
    // does not wait on it or its runtime.
    if (monitor == 0) {
        ::close(ready[0]);
        ::close(ack[1]);
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
        ::syscall(SYS_close_range, 3, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);

        // Opened with O_APPEND, so a container re-created under the same name after a delete
        // without removing its log would add to the old text.
        const auto logPath = context.files.logFile(name);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, log, 1);
        posix_spawn_file_actions_adddup2(&actions, log, 2);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigemptyset(&signals);
        // The runtime starts with no signals blocked and every signal at its default action,
        // whatever this process inherited.
        posix_spawnattr_setsigmask(&attributes, &signals);
        sigfillset(&signals);
        sigdelset(&signals, SIGKILL);
        sigdelset(&signals, SIGSTOP);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> argumentStorage{executable.string()};
        argumentStorage.insert(argumentStorage.end(), runtimeArguments.begin(), runtimeArguments.end());
        std::vector<char*> argv;
        for (auto& argument : argumentStorage) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environmentStorage;
        for (const auto& [key, value] : environment) environmentStorage.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : environmentStorage) envp.push_back(entry.data());
        envp.push_back(nullptr);

        // A failed log open is reported through the same path as a failed spawn, using errno from
        // the open.
        pid_t runtime = 0;
        const int error =
            log < 0 ? errno
                    : ::posix_spawn(&runtime, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
        // The message is two 64-bit values: the runtime pid and its start time on success, or the
        // negated error number and 0 on failure.
        long long message[2] = {error == 0 ? runtime : -error, 0};
        if (error == 0) message[1] = static_cast<long long>(nz::standin::processStartTime(runtime).value_or(0));
        writeAllTo(ready[1], message, sizeof message);
        ::close(ready[1]);
        // After a failed spawn there is nothing to watch, so the monitor ends without touching the
        // state.
        if (error != 0) ::_exit(1);

        char byte;
        // Returns at end of file, that is once run has closed its end after recording the
        // container. If run exits first, that also closes the end. Waiting here keeps the exit
        // record from being written before the container record exists.
        while (::read(ack[0], &byte, 1) < 0 && errno == EINTR) {
        }
        int status = 0;
        while (::waitpid(runtime, &status, 0) < 0 && errno == EINTR) {
        }
        try {
            StateLock lock(context.files);
            auto state = nz::standin::readState(context.files);
            if (state["containers"].contains(name)) {
                auto& container = state["containers"][name];
                // The pid check keeps the exit of one runtime from marking a later container that
                // was created under the same name.
                if (recordedPid(container) == runtime) {
                    container["status"] = "stopped";
                    // A signal death is reported as 128 plus the signal number, so a SIGKILL gives
                    // 137.
                    container["exitCode"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    nz::standin::writeState(context.files, state);
                }
            }
        } catch (...) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(ack[0]);
    // Handed back to run, which closes it only once the container record has been written.
    ackWriteEnd = ack[1];
    long long message[2] = {0, 0};
    std::size_t received = 0;
    // Reads until the full 16 bytes arrive. An end of file before then means the monitor ended
    // without reporting.
    while (received < sizeof message) {
        const ssize_t count = ::read(ready[0], reinterpret_cast<char*>(message) + received, sizeof message - received);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        received += static_cast<std::size_t>(count);
    }
    ::close(ready[0]);
    if (received != sizeof message) fail(1, "Error: the runtime monitor ended early");
    if (message[0] < 0) {
        fail(1, "Error: failed to start the container's init process: " +
                    std::string(std::strerror(static_cast<int>(-message[0]))));
    }
    return Launched{static_cast<pid_t>(message[0]), static_cast<unsigned long long>(message[1])};
}

int run(const Context& context) {
    const auto request = parseRun(context.arguments);
    const auto ownEnv = ownEnvironment();

    // The checks below run on this copy with the lock released. The record is added later under a
    // second lock, on a fresh read.
    json state;
    {
        StateLock lock(context.files);
        state = nz::standin::readState(context.files);
    }
    requireService(state);
    if (!state["images"].contains(request.image)) fail(1, "Error: notFound: \"image " + request.image + " not found\"");
    // The name is checked against the snapshot only, so an existing name fails before anything is
    // launched.
    const std::string name = request.name.value_or("standin-" + std::to_string(::getpid()));
    if (state["containers"].contains(name)) fail(1, "Error: exists: \"container with id " + name + " already exists\"");
    for (const auto& mount : request.mounts) {
        if (!fs::is_directory(mount["source"].get<std::string>())) {
            fail(1, "Error: mount source " + mount["source"].get<std::string>() + " is not a directory");
        }
    }
    for (const auto& publish : request.publish) {
        const std::string address = publish["hostAddress"];
        // Test machines never listen beyond loopback.
        if (!address.starts_with("127.")) fail(1, "Error: the stand-in publishes on loopback addresses only");
        if (!portIsFree(address, publish["hostPort"])) {
            fail(1, "Error: port " + std::to_string(publish["hostPort"].get<int>()) + " is already in use");
        }
    }

    // Each --env NAME takes its value from this process's environment, as the tool does.
    std::map<std::string, std::string> containerEnvironment;
    // "NAME=VALUE" is taken as written. A bare "NAME" missing from this process's environment is
    // left out entirely rather than set to empty.
    for (const auto& text : request.envSpecs) {
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            containerEnvironment[text.substr(0, equals)] = text.substr(equals + 1);
        } else if (auto found = ownEnv.find(text); found != ownEnv.end()) {
            containerEnvironment[text] = found->second;
        }
    }

    // What the runtime process sees on this host: the published loopback port in place of the
    // container port, and host paths in place of container paths under a mount.
    std::map<std::string, std::string> runtimeEnvironment;
    // Only the --env variables reach the runtime; launchDetached gives it no others, not even
    // PATH.
    for (const auto& [key, value] : containerEnvironment) runtimeEnvironment[key] = hostPathFor(value, request.mounts);
    auto publishFor = [&](const std::string& portVariable, const std::string& hostVariable) {
        const auto port = containerEnvironment.find(portVariable);
        if (port == containerEnvironment.end()) return;
        for (const auto& publish : request.publish) {
            if (std::to_string(publish["containerPort"].get<int>()) == port->second) {
                runtimeEnvironment[portVariable] = std::to_string(publish["hostPort"].get<int>());
                runtimeEnvironment[hostVariable] = publish["hostAddress"];
            }
        }
    };
    publishFor("PORT", "HOST");
    publishFor("PREVIEW_GATEWAY_PORT", "PREVIEW_GATEWAY_HOST");
    for (const char* hostVariable : {"HOST", "PREVIEW_GATEWAY_HOST"}) {
        if (auto found = runtimeEnvironment.find(hostVariable);
            found != runtimeEnvironment.end() && found->second == "0.0.0.0") {
            found->second = "127.0.0.1";
        }
    }

    std::vector<std::string> runtimeArguments;
    const json configuredArguments = state["runtime"].value("arguments", json::array());
    // The configured runtime arguments come first, followed by the words after the image.
    for (const auto& argument : configuredArguments) runtimeArguments.push_back(argument);
    runtimeArguments.insert(runtimeArguments.end(), request.commandArguments.begin(), request.commandArguments.end());
    const auto executable = runtimeExecutable(state);
    // The workdir is mapped through the mounts. If the result is not a directory on this host, for
    // example an unmounted "/app", the runtime runs in the state directory instead.
    std::string workingDirectory = request.workdir ? hostPathFor(*request.workdir, request.mounts) : "/";
    if (!fs::is_directory(workingDirectory)) workingDirectory = context.files.directory.string();

    // Created before launch because the monitor opens the log file there and fails the spawn if it
    // cannot.
    fs::create_directories(context.files.logsDirectory());
    int ack = -1;
    const auto launched =
        launchDetached(context, name, executable, runtimeArguments, runtimeEnvironment, workingDirectory, ack);
    {
        StateLock lock(context.files);
        // Re-read so changes made by other invocations since the first read are not overwritten.
        auto current = nz::standin::readState(context.files);
        current["containers"][name] = {
            {"name", name},
            {"image", request.image},
            {"labels", request.labels},
            {"status", "running"},
            {"exitCode", nullptr},
            {"pid", launched.pid},
            {"pidStartTime", launched.startTime},
            {"uid", request.uid},
            {"gid", request.gid},
            {"publish", request.publish},
            {"mounts", request.mounts},
            {"workdir", request.workdir.value_or("/")},
            {"readOnly", request.readOnly},
            {"environment", containerEnvironment},
            {"runtimeEnvironment", runtimeEnvironment},
            {"runtimeArguments", runtimeArguments},
            {"arguments", context.arguments},
        };
        nz::standin::writeState(context.files, current);
    }
    ::close(ack);
    // The container name on standard output, whether given with --name or generated.
    std::cout << name << '\n';
    return 0;
}

// ---- dispatch ---------------------------------------------------------------------------------

std::string commandKey(const std::vector<std::string>& words, std::size_t& consumed) {
    // An empty command line gives an empty key, which emulate rejects as an unknown command.
    if (words.empty()) return "";
    // "system" and "image" take a second word into the key. Alone they stay one-word keys that no
    // handler matches.
    if ((words[0] == "system" || words[0] == "image") && words.size() > 1) {
        consumed = 2;
        return words[0] + " " + words[1];
    }
    consumed = 1;
    return words[0];
}

int emulate(const Context& context) {
    // "delete" maps to remove; every key here is also a valid key for scriptNext and scriptAlways.
    static const std::map<std::string, int (*)(const Context&)> handlers{
        // clang-format off
        {"system version", systemVersion}, {"system status", systemStatus}, {"system start", systemStart},
        {"build", build},                  {"image inspect", imageInspect}, {"image delete", imageDelete},
        {"list", list},                    {"run", run},                    {"inspect", inspect},
        {"logs", logs},                    {"stop", stop},                  {"delete", remove},
        // clang-format on
    };
    const auto handler = handlers.find(context.command);
    if (handler == handlers.end()) fail(usageStatus, "Error: Unknown command '" + context.command + "'");
    return handler->second(context);
}

}  // namespace

// `stand-in-init [RUNTIME-ARGUMENTS...]`, for a stand-in directory made without the test helper
// (scripts/run --stand-in, the end-to-end tests): creates the state beside bin/ with the
// helper's defaults and the given runtime arguments. An existing state is left as it is.
int initializeState(const StateFiles& files, const std::vector<std::string>& runtimeArguments) {
    // Creating logs/ also creates the state directory, which must exist before StateLock can
    // create the lock file in it.
    fs::create_directories(files.logsDirectory());
    StateLock lock(files);
    // Checked under the lock, so two concurrent initialisations write the state only once.
    if (fs::exists(files.stateFile())) return 0;
    auto state = nz::standin::defaultState();
    state["runtime"]["arguments"] = runtimeArguments;
    nz::standin::writeState(files, state);
    return 0;
}

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    // For D/bin/container this gives D/state, which is why the unresolved invocation path matters.
    const StateFiles files{invokedPath(argv[0]).parent_path().parent_path() / "state"};
    // Initialisation runs before the check for an existing state and is not recorded as an
    // invocation.
    if (!words.empty() && words[0] == "stand-in-init") {
        try {
            return initializeState(files, {words.begin() + 1, words.end()});
        } catch (const std::exception& error) {
            std::cerr << "container stand-in: " << error.what() << '\n';
            return 1;
        }
    }
    if (!fs::exists(files.stateFile())) {
        std::cerr << "container stand-in: no state at " << files.directory.string()
                  << " (start it through a link made by nz::test::StandInContainer, or run \"stand-in-init\" first)\n";
        // Status 125 keeps a missing state apart from the usage status 64 and the ordinary failure
        // status 1.
        return 125;
    }
    std::size_t consumed = 0;
    Context context{files, commandKey(words, consumed), {}};
    // The handlers see only the words after the command words, while the invocation record below
    // keeps all of them.
    context.arguments.assign(words.begin() + static_cast<long>(consumed), words.end());

    std::optional<json> response;
    {
        StateLock lock(files);
        {
            // The record is written before any script or emulation, so even a failing or scripted
            // invocation is recorded.
            std::ofstream log(files.invocationsFile(), std::ios::app);
            log << json{{"command", context.command},
                        {"arguments", words},
                        {"environment", ownEnvironment()},
                        {"pid", ::getpid()}}
                       .dump()
                << '\n';
        }
        auto state = nz::standin::readState(files);
        auto& queue = state["script"]["next"];
        // A queued answer is removed and the state saved under the same lock, so two concurrent
        // invocations never take the same answer. An "always" answer is read but never consumed.
        if (queue.contains(context.command) && !queue[context.command].empty()) {
            response = queue[context.command].front();
            queue[context.command].erase(0);
            nz::standin::writeState(files, state);
        } else if (state["script"]["always"].contains(context.command)) {
            response = state["script"]["always"][context.command];
        }
    }

    try {
        if (response) {
            // The delay runs with the lock released, so other invocations proceed meanwhile.
            const double delay = response->value("delay", 0.0);
            if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            // An answer with a null or missing status only adds the delay; the command is then
            // emulated as usual.
            if (response->contains("status") && !(*response)["status"].is_null()) {
                std::cout << response->value("stdout", "");
                std::cerr << response->value("stderr", "");
                return (*response)["status"].get<int>();
            }
        }
        return emulate(context);
    } catch (const Failure& failure) {
        std::cerr << failure.message << '\n';
        return failure.status;
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
}
