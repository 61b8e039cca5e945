#include "StandInContainer.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "StandInContainer/StandInState.hpp"
#include "TestPaths.hpp"

namespace nz::test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tool's state files live under state, beside the bin, home and tmp directories that the
// constructor creates.
standin::StateFiles stateFiles(const fs::path& directory) { return standin::StateFiles{directory / "state"}; }

json responseJSON(const StandInContainer::Response& response) {
    json value{
        {"stdout", response.standardOutput}, {"stderr", response.standardError}, {"delay", response.delaySeconds}};
    // A missing status is stored as JSON null, which is what a delayed response carries.
    value["status"] = response.status ? json(*response.status) : json(nullptr);
    return value;
}

StandInContainer::Container containerFrom(const json& record) {
    StandInContainer::Container container;
    container.name = record.value("name", "");
    container.image = record.value("image", "");
    container.labels = record.value("labels", std::map<std::string, std::string>{});
    // A record without a status reads as stopped.
    const std::string recorded = record.value("status", "stopped");
    const bool hasProcess = record.contains("pid") && !record["pid"].is_null();
    if (hasProcess) container.processIdentifier = record["pid"].get<pid_t>();
    // Liveness is judged from the pid together with its recorded start time, and pidStartTime is
    // read only when a pid is present, because && stops at a false hasProcess.
    const bool alive = hasProcess && standin::processAlive(record["pid"].get<pid_t>(),
                                                           record["pidStartTime"].get<unsigned long long>());
    // A record that claims running but whose process has gone reads as stopped; a running record
    // with no pid, or any other status, is reported as recorded.
    container.status = recorded == "running" && hasProcess && !alive ? "stopped" : recorded;
    // exitCode is kept only when it is a number, so the null that addContainer writes leaves it
    // unset.
    if (record.contains("exitCode") && record["exitCode"].is_number())
        container.exitCode = record["exitCode"].get<int>();
    container.environment = record.value("environment", std::map<std::string, std::string>{});
    container.runtimeEnvironment = record.value("runtimeEnvironment", std::map<std::string, std::string>{});
    container.runtimeArguments = record.value("runtimeArguments", std::vector<std::string>{});
    // The state's arguments key fills runArguments, apart from the runtime's own arguments read
    // just above.
    container.runArguments = record.value("arguments", std::vector<std::string>{});
    // A record without publish or mounts yields an empty list, because the default is an empty
    // array.
    for (const auto& publish : record.value("publish", json::array())) {
        container.publishedPorts.push_back(
            {publish.value("hostAddress", ""), publish.value("hostPort", 0), publish.value("containerPort", 0)});
    }
    for (const auto& mount : record.value("mounts", json::array())) {
        container.mounts.emplace_back(mount.value("source", ""), mount.value("target", ""));
    }
    return container;
}

}  // namespace

StandInContainer::Response StandInContainer::Response::failure(int status, std::string standardError,
                                                               std::string standardOutput) {
    // The parameters take standard error before standard output, while the response stores
    // standard output first.
    return Response{status, std::move(standardOutput), std::move(standardError), 0};
}

StandInContainer::Response StandInContainer::Response::success(std::string standardOutput) {
    return Response{0, std::move(standardOutput), {}, 0};
}

StandInContainer::Response StandInContainer::Response::delayed(double seconds) {
    // Carries no exit status, only the delay in seconds, so it is serialized with a null status.
    return Response{std::nullopt, {}, {}, seconds};
}

StandInContainer::StandInContainer() : directory_("nz-standin") {
    // create_directories also makes the parents, so the state/logs line creates state as well.
    fs::create_directories(directory_ / "bin");
    fs::create_directories(directory_ / "state" / "logs");
    fs::create_directories(directory_ / "home");
    fs::create_directories(directory_ / "tmp");
    // Copies, not links: the runtime's user reaches the tool and the runtime beside it through
    // this tree, which it may traverse, while the build tree may lie where it may not (a
    // checkout under root's 0700 home).
    for (const char* name : {"container", "fake-runtime"}) {
        // With default options copy_file throws when the target already exists, so these names
        // must be absent from bin beforehand.
        fs::copy_file(standInDirectory() / name, directory_ / "bin" / name);
    }
    const auto files = stateFiles(directory_.path());
    // The default state is written under the same lock that every later change takes.
    standin::StateLock lock(files);
    standin::writeState(files, standin::defaultState());
}

StandInContainer::~StandInContainer() {
    // Errors from killing are swallowed so that the destructor never throws.
    try {
        killRuntimes();
    } catch (...) {
    }
}

fs::path StandInContainer::executablePath() const { return directory_ / "bin" / "container"; }

URL StandInContainer::executableURL() const { return URL::fileURL(executablePath().string()); }

std::map<std::string, std::string> StandInContainer::commandEnvironment() const {
    const std::string temporary = (directory_ / "tmp").string();
    return {
        {"HOME", (directory_ / "home").string()},
        {"LANG", "C.UTF-8"},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"TMPDIR", temporary},
        {"TZ", "UTC"},
    };
}

template <typename Change>
void StandInContainer::update(Change change) {
    const auto files = stateFiles(directory_.path());
    standin::StateLock lock(files);
    auto state = standin::readState(files);
    change(state);
    standin::writeState(files, state);
}

template <typename Read>
auto StandInContainer::read(Read reader) const {
    const auto files = stateFiles(directory_.path());
    standin::StateLock lock(files);
    return reader(standin::readState(files));
}

void StandInContainer::setServiceRunning(bool running) {
    update([&](json& state) { state["service"]["running"] = running; });
}

bool StandInContainer::serviceRunning() const {
    // Reports false when the service entry has no running flag.
    return read([](const json& state) { return state["service"].value("running", false); });
}

void StandInContainer::setToolVersion(const std::string& version) {
    update([&](json& state) { state["version"]["tool"] = version; });
}

void StandInContainer::setAPIServerVersion(const std::optional<std::string>& versionText) {
    // nullopt is written as JSON null rather than removing the key.
    update([&](json& state) { state["version"]["apiServer"] = versionText ? json(*versionText) : json(nullptr); });
}

void StandInContainer::setVersionReportShape(VersionReportShape shape) {
    // Any shape other than envelope is written as array.
    update(
        [&](json& state) { state["version"]["shape"] = shape == VersionReportShape::envelope ? "envelope" : "array"; });
}

void StandInContainer::addImage(const std::string& tag, const std::string& digest) {
    // Adding an existing tag replaces its digest.
    update([&](json& state) { state["images"][tag] = digest; });
}

void StandInContainer::removeImage(const std::string& tag) {
    // Erasing a tag that is not present leaves the images unchanged.
    update([&](json& state) { state["images"].erase(tag); });
}

std::map<std::string, std::string> StandInContainer::images() const {
    return read([](const json& state) { return state["images"].get<std::map<std::string, std::string>>(); });
}

void StandInContainer::setBuildDigest(const std::optional<std::string>& digest) {
    update([&](json& state) { state["build"]["digest"] = digest ? json(*digest) : json(nullptr); });
}

void StandInContainer::addContainer(const std::string& name, const std::map<std::string, std::string>& labels,
                                    const std::string& status, const std::string& image) {
    // Replaces any container with the same name; the record starts with a null pid and exitCode,
    // so it reads back with the given status and no process.
    update([&](json& state) {
        state["containers"][name] = {{"name", name},     {"image", image}, {"labels", labels},
                                     {"status", status}, {"pid", nullptr}, {"exitCode", nullptr}};
    });
}

std::vector<StandInContainer::Container> StandInContainer::containers() const {
    return read([](const json& state) {
        std::vector<Container> result;
        // Results follow nlohmann::json's object order, which is sorted by container name.
        for (const auto& [name, record] : state["containers"].items()) result.push_back(containerFrom(record));
        return result;
    });
}

std::optional<StandInContainer::Container> StandInContainer::container(const std::string& name) const {
    return read([&](const json& state) -> std::optional<Container> {
        // The presence check comes first because indexing a const json with a missing key is not
        // allowed.
        if (!state["containers"].contains(name)) return std::nullopt;
        return containerFrom(state["containers"][name]);
    });
}

std::string StandInContainer::containerLog(const std::string& name) const {
    // A container without a log file yields an empty string, since the stream fails to open and
    // the iterator range is then empty.
    std::ifstream input(stateFiles(directory_.path()).logFile(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
}

void StandInContainer::setRuntimeArguments(const std::vector<std::string>& arguments) {
    update([&](json& state) { state["runtime"]["arguments"] = arguments; });
}

void StandInContainer::setRuntimeExecutable(const fs::path& executable) {
    update([&](json& state) { state["runtime"]["executable"] = executable.string(); });
}

void StandInContainer::scriptNext(const std::string& command, const Response& response) {
    // Each call appends to a per-command queue of responses, whereas scriptAlways overwrites its
    // single slot.
    update([&](json& state) { state["script"]["next"][command].push_back(responseJSON(response)); });
}

void StandInContainer::scriptAlways(const std::string& command, const Response& response) {
    update([&](json& state) { state["script"]["always"][command] = responseJSON(response); });
}

void StandInContainer::clearScripts() {
    // Resets both kinds of script to empty objects.
    update([](json& state) { state["script"] = {{"next", json::object()}, {"always", json::object()}}; });
}

std::vector<StandInContainer::Invocation> StandInContainer::invocations() const {
    const auto files = stateFiles(directory_.path());
    // The lock keeps the tool from appending a record while the file is being read.
    standin::StateLock lock(files);
    std::vector<Invocation> result;
    std::ifstream input(files.invocationsFile());
    for (std::string line; std::getline(input, line);) {
        // Blank lines are skipped; every other line is parsed as one JSON record, and a malformed
        // line makes parse throw.
        if (line.empty()) continue;
        const auto record = json::parse(line);
        result.push_back(Invocation{record.value("command", ""), record.value("arguments", std::vector<std::string>{}),
                                    record.value("environment", std::map<std::string, std::string>{})});
    }
    return result;
}

std::vector<StandInContainer::Invocation> StandInContainer::invocations(std::string_view command) const {
    std::vector<Invocation> result;
    for (auto& invocation : invocations()) {
        // Keeps only exact command matches, moving each one out of the temporary list, which is
        // discarded afterwards.
        if (invocation.command == command) result.push_back(std::move(invocation));
    }
    return result;
}

void StandInContainer::clearInvocations() {
    const auto files = stateFiles(directory_.path());
    standin::StateLock lock(files);
    // Opening with trunc empties the file, and the temporary stream closes it at once.
    std::ofstream(files.invocationsFile(), std::ios::trunc);
}

std::vector<pid_t> StandInContainer::runningRuntimeProcesses() const {
    return read([](const json& state) {
        std::vector<pid_t> result;
        for (const auto& [name, record] : state["containers"].items()) {
            // Records with no pid, or a null one, have no process to check.
            if (!record.contains("pid") || record["pid"].is_null()) continue;
            const auto pid = record["pid"].get<pid_t>();
            if (standin::processAlive(pid, record["pidStartTime"].get<unsigned long long>())) result.push_back(pid);
        }
        return result;
    });
}

void StandInContainer::killRuntimes() {
    // Sends SIGKILL to every recorded live runtime, rechecking every 10 ms until none is left or
    // about ten seconds have passed. The deadline is checked only after a round of kills, so at
    // least one round is always sent, and a process still alive past the deadline is left running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto pids = runningRuntimeProcesses(); !pids.empty(); pids = runningRuntimeProcesses()) {
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace nz::test
