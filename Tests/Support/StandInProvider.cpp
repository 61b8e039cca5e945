/*
 * Sets up a container runtime provider over a private temporary tree, runs its start, health and
 * stop operations as the runtime user, and offers probes that tests check afterward. The
 * constructor creates the directories, hands the tool directory to the runtime user, installs the
 * image and fills in a configuration with short timeouts. makeProvider must run before start,
 * health or stop, because those dereference provider. Every port the provider reserves is appended
 * to a shared vector that reservedPorts returns. liveRuntimeProcesses scans /proc for the runtime,
 * and canBind judges whether a loopback port is free.
 */
#include "StandInProvider.hpp"

#include <fstream>
#include <iterator>
#include <cstdio>
#include <mutex>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include "ContainerTestConfiguration.hpp"
#include "Platform/HostDescription.hpp"

namespace nz::test {

namespace fs = std::filesystem;

const std::string StandInProvider::imageTag = "nuvra-code-runtime:ctx-standin";
const std::string StandInProvider::imageDigest = "sha256:" + std::string(64, 'e');
const std::string StandInProvider::gitHubToken = "ghp_StandInGitHubToken/abcdefghijklmnopqrstuvwxyz";

StandInProvider::StandInProvider() {
    fs::create_directories(workspace);
    fs::create_directories(support.parent_path());
    // The provider runs the tool as the runtime user (see RuntimeFileOwner), who must reach it.
    owner.emplace(root.path());
    owner->adopt(tool.directory());
    tool.addImage(imageTag, imageDigest);

    // Workspace and Support/Runtime/{State,CodexHome,Work} under the root.
    configuration = validContainerConfiguration(root.path().string());
    configuration.containerCLIURL = tool.executableURL();
    // Tag and digest together pin the provider to exactly the image installed above.
    configuration.image = imageTag + "@" + imageDigest;
    configuration.environment = {{"GITHUB_TOKEN", gitHubToken}};
    configuration.startupTimeout = 10;
    configuration.shutdownTimeout = 2;
    configuration.healthPollInterval = 0.02;
    configuration.exitCheckInterval = 0.2;
}

std::shared_ptr<AppleContainerRuntimeProvider> StandInProvider::makeProvider() {
    // Works on a copy, so runtimeOptions never gains the dump file itself. Each call adds it to a
    // fresh copy.
    auto options = runtimeOptions;
    options.dumpFile = runtimeDump;
    // Overwrites the tool's runtime arguments on every call, so the provider built last decides
    // what the runtime is started with.
    tool.setRuntimeArguments(options.arguments());

    auto system = LoopbackPortAllocator::bsdSocket();
    // The lambda copies the shared pointer, so its pushes land in the same vector that
    // reservedPorts_ owns.
    auto ports = reservedPorts_;
    auto mutex = std::make_shared<std::mutex>();
    LoopbackPortAllocator recording{[system, ports, mutex] {
        // The reservation is made before locking, so the mutex guards only the vector append.
        auto reservation = system.reserve();
        std::lock_guard lock(*mutex);
        ports->push_back(reservation->port());
        return reservation;
    }};
    provider = AppleContainerRuntimeProvider::make({
        .configuration = configuration,
        .commandRunner = commandRunner,
        .healthChecker = RuntimeEndpointHealthChecker::urlSession(),
        .portAllocator = recording,
        .authorizationFactory = RuntimeAuthorizationFactory::secure(),
        .fileManager = FileManager::system(),
        .runtimeSupportDirectory = URL::fileURL(support.string(), true),
        .hostPlatform = HostDescription::linuxDefault(),
        .commandBaseEnvironment = tool.commandEnvironment(),
        .containerNameFactory = RuntimeNames::makeContainerName,
        .ownershipTokenFactory = RuntimeNames::makeOwnershipToken,
        .bootstrapIdentifierFactory = bootstrapIdentifierFactory,
        .runtimeUserID = owner->userID(),
        .runtimeGroupID = owner->groupID(),
    });
    return provider;
}

RuntimeStartResult StandInProvider::start(std::stop_token stop) {
    // act runs the closure as the runtime user and passes its result back.
    return owner->act([&] { return provider->start(stop); });
}

RuntimeHealth StandInProvider::health() {
    return owner->act([&] { return provider->health({}); });
}

RuntimeStopResult StandInProvider::stop() {
    return owner->act([&] { return provider->stop({}); });
}

std::vector<fs::path> StandInProvider::stateFiles() const {
    std::vector<fs::path> files;
    std::error_code error;
    // The error_code overload leaves the loop without iterating when the directory is missing, so
    // that case yields an empty list.
    for (const auto& entry : fs::directory_iterator(stateDirectory(), error)) files.push_back(entry.path());
    return files;
}

namespace {

// A /proc file's text, or "" when the process went away while it was read.
std::string readProcessFile(const fs::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            // A failed read drops any partial text, so callers see "" just as for a vanished
            // process.
            text.clear();
            break;
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return text;
}

}  // namespace

std::vector<pid_t> StandInProvider::liveRuntimeProcesses() const {
    std::vector<pid_t> found;
    const std::string marker = runtimeDump.string();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries are process directories. This also makes the later stol
        // conversion sound.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string arguments = readProcessFile(entry.path() / "cmdline");
        // The arguments in cmdline are NUL-separated, but a substring search still finds the dump
        // path.
        if (arguments.find(marker) == std::string::npos) continue;
        const std::string status = readProcessFile(entry.path() / "stat");
        if (status.empty()) continue;  // gone meanwhile
        // stat reads "pid (comm) state …". The last ')' is used because comm may itself contain
        // ')'. For "123 (rt) Z 1", ')' is at index 7 and index 9 holds 'Z', a zombie, so that
        // process is skipped.
        const auto afterName = status.rfind(')');
        if (afterName != std::string::npos && afterName + 2 < status.size() && status[afterName + 2] == 'Z') continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

namespace {

// True when a socket table lists the local port in a state other than TIME_WAIT.
bool portInUse(const char* table, std::uint16_t port) {
    std::ifstream file(table);
    std::string line;
    // Skips the column header line.
    std::getline(file, line);  // header
    char hexPort[8];
    // The port is written as a colon plus four uppercase hex digits, so 8080 becomes ":1F90",
    // matching local addresses like "0100007F:1F90".
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The state column is hex, and "06" is TIME_WAIT. A match on any local address counts, not
        // only loopback.
        if (local.ends_with(hexPort) && state != "06") return true;
    }
    return false;
}

}  // namespace

bool StandInProvider::canBind(std::uint16_t port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind is made without SO_REUSEADDR, so lingering connections make it fail. The check
    // below handles that case.
    const bool bound = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(descriptor);
    if (bound) return true;
    // Connections the runtime closed linger in TIME_WAIT on its port and refuse a plain bind for
    // a minute; they hold nothing. Any other entry (a listener, a connection) does.
    return !portInUse("/proc/net/tcp", port) && !portInUse("/proc/net/tcp6", port);
}

}  // namespace nz::test
