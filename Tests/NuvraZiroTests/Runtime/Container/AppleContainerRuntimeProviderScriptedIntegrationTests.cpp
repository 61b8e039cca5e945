// The provider against a scripted container tool (a function, no child process) and a scripted
// health checker, with real runtime directories, real one-time files and real port reservations.
// These tests pin the order of the tool invocations and every branch of start, health, stop and
// logs; the stand-in tests run the same roads with real processes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/HostDescription.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "Runtime/RuntimeNames.hpp"
#include "ContainerTestConfiguration.hpp"
#include "Runtime/ManagedRuntimeError.hpp"
#include "RuntimeFileOwner.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Arguments = std::vector<std::string>;
using Error = AppleContainerRuntimeError;
using namespace std::chrono_literals;

// The configured image pins this tag with imageDigest as tag@digest. The scripted tool answers
// 'image inspect' with installedDigest, so the two must agree for a run to happen.
const std::string imageTag = "nuvra-code-runtime:ctx-test";
// "sha256:" followed by 64 'c' characters. The pin tests swap in 64 'd' or 64 'C' to break the
// match.
const std::string imageDigest = "sha256:" + std::string(64, 'c');
// This value goes into the configured environment as GITHUB_TOKEN. expectNoSecretInvocations fails
// if it appears in any tool argument or environment. The start test finds it only in the
// credentials file, with the slash escaped as \/.
const std::string gitHubToken = "ghp_ScriptedGitHubToken/0123456789";

// Stands in for the container tool: containers, image and service in memory.
class ScriptedTool {
public:
    // One emulated container holds two values. The first is the owner token parsed from its
    // --label at run. The second is the status that list and inspect report, which stop sets to
    // "stopped".
    struct Container {
        std::string ownershipToken;
        std::string status = "running";
    };

    // Answers the invocation instead of the emulation when it returns a result.
    std::function<std::optional<AppleContainerCommandResult>(const Arguments&)> intercept;
    // Runs after a successful "run" (for instance to look at the one-time files).
    std::function<void(const AppleContainerCommand&)> onRun;
    // Reported as the "container" entry of 'system version'. The version cases show the accepted
    // range is >=1.2.0, <2.0.0.
    std::string toolVersion = "1.2.0";
    std::string apiServerVersion = "container-apiserver 1.3.0";
    // While false, 'system version' leaves out the container-apiserver entry and 'system status'
    // fails, until 'system start' runs.
    bool serviceRunning = true;
    // Copied into serviceRunning by 'system start', so false keeps the service down and makes that
    // command fail.
    bool serviceStartSucceeds = true;
    std::string installedDigest = imageDigest;
    // The status given to every newly run container. "stopped" makes the provider's exit check see
    // the runtime die.
    std::string runStatus = "running";
    // Returned whole by 'logs' for any container that exists.
    std::string logText = "booting\nlistening\n";
    // Keyed by the value that followed --name in the run command.
    std::map<std::string, Container> containers;

    // Records the command before anything answers, so verbs() also lists intercepted calls. Then
    // intercept gets the first chance, and emulate answers only when intercept returns nothing.
    // The lock serializes calls from a start thread and the test thread.
    AppleContainerCommandResult operator()(const AppleContainerCommand& command) {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        if (intercept) {
            if (auto answer = intercept(command.arguments)) return *answer;
        }
        return emulate(command);
    }

    // Returns a copy taken under the lock, so the caller can iterate while the provider keeps
    // issuing commands.
    std::vector<AppleContainerCommand> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // Each invocation as its leading words ("system version", "inspect", ...).
    std::vector<std::string> verbs() const {
        std::vector<std::string> verbs;
        for (const auto& command : commands()) verbs.push_back(verbOf(command.arguments));
        return verbs;
    }
    // Clears only the command record. Containers, service flags and intercept stay, so a test can
    // keep a started container and look at later calls alone.
    void forget() {
        std::lock_guard lock(mutex_);
        commands_.clear();
    }

    // Joins the first two words for system and image subcommands and keeps only the first word
    // otherwise. For example, {system, start, --timeout, 2} gives "system start", {image, inspect,
    // tag} gives "image inspect", and {stop, --time, 1, name} gives "stop". Empty arguments give
    // "".
    static std::string verbOf(const Arguments& arguments) {
        if (arguments.empty()) return "";
        if ((arguments[0] == "system" || arguments[0] == "image") && arguments.size() > 1) {
            return arguments[0] + " " + arguments[1];
        }
        return arguments[0];
    }

private:
    // Each result is {exit status, standard output, standard error}. ok exits 0 with output, and
    // failure exits 1 with only an error text.
    static AppleContainerCommandResult ok(std::string output = "") { return {0, std::move(output), ""}; }
    static AppleContainerCommandResult failure(std::string error) { return {1, "", std::move(error)}; }

    // Returns the word after the first occurrence of option. It returns an empty string when the
    // option is missing or is the last word.
    static std::string valueAfter(const Arguments& arguments, const std::string& option) {
        const auto found = std::find(arguments.begin(), arguments.end(), option);
        return found != arguments.end() && found + 1 != arguments.end() ? *(found + 1) : "";
    }

    AppleContainerCommandResult emulate(const AppleContainerCommand& command) {
        const auto& arguments = command.arguments;
        const std::string verb = verbOf(arguments);
        if (verb == "system version") {
            // The version report is a JSON array of appName/version objects. The apiserver entry
            // is added only while the service is running.
            json report = json::array({{{"appName", "container"}, {"version", toolVersion}}});
            if (serviceRunning) report.push_back({{"appName", "container-apiserver"}, {"version", apiServerVersion}});
            return ok(report.dump());
        }
        // Status fails whenever the service flag is off, so 'system status' is what sends the
        // provider to 'system start'.
        if (verb == "system status") return serviceRunning ? ok("{}") : failure("apiserver is not running");
        if (verb == "system start") {
            serviceRunning = serviceStartSucceeds;
            return serviceStartSucceeds ? ok() : failure("launchd refused");
        }
        if (verb == "image inspect") {
            // Puts installedDigest at configuration.descriptor.digest inside a one-element array,
            // the shape the pin check reads.
            return ok(json::array({{{"configuration", {{"descriptor", {{"digest", installedDigest}}}}}}}).dump());
        }
        if (verb == "list") {
            json listing = json::array();
            for (const auto& [name, container] : containers) {
                // Each listing entry has configuration.id and status, which is all the
                // abandoned-container sweep is given.
                listing.push_back({{"configuration", {{"id", name}}}, {"status", container.status}});
            }
            return ok(listing.dump());
        }
        if (verb == "run") {
            const std::string label = valueAfter(arguments, "--label");
            // The token is everything after the first '=' of the label. With no '=', find gives
            // npos and npos+1 wraps to 0, so the whole label is kept. A run under an existing name
            // replaces that entry, and onRun is called only after the container is recorded.
            containers[valueAfter(arguments, "--name")] = Container{label.substr(label.find('=') + 1), runStatus};
            if (onRun) onRun(command);
            return ok("started\n");
        }
        // Every remaining verb takes the container name as its last argument.
        const std::string& name = arguments.back();
        const auto found = containers.find(name);
        if (verb == "inspect") {
            if (found == containers.end()) return failure("container not found: " + name);
            // Reports the nuvra-code-owner label with the recorded token, and the ownership tests
            // overwrite this token to make it differ.
            return ok(json::array({{{"configuration",
                                     {{"id", name}, {"labels", {{"nuvra-code-owner", found->second.ownershipToken}}}}},
                                    {"status", found->second.status}}})
                          .dump());
        }
        if (verb == "logs") return found == containers.end() ? failure("no such container") : ok(logText);
        // stop only marks the container stopped. It stays listed until delete erases it.
        if (verb == "stop") {
            if (found == containers.end()) return failure("no such container");
            found->second.status = "stopped";
            return ok();
        }
        if (verb == "delete") {
            if (found == containers.end()) return failure("no such container");
            containers.erase(found);
            return ok();
        }
        // Any other verb fails, so an unforeseen command shows up as a command failure.
        return failure("unexpected invocation");
    }

    mutable std::mutex mutex_;
    std::vector<AppleContainerCommand> commands_;
};

// A reservation that only remembers whether it was given up.
class RecordedReservation : public LoopbackPortReservation {
public:
    explicit RecordedReservation(std::uint16_t port) : port_(port) {}
    std::uint16_t port() const override { return port_; }
    void release() override { released = true; }
    bool released = false;

private:
    std::uint16_t port_;
};

// Runs the operation and returns the AppleContainerRuntimeError it threw, or nullopt if it
// returned. Other exception types pass through, so tests that expect ManagedRuntimeError or
// CancellationError catch those themselves.
template <typename Operation>
std::optional<Error> containerError(Operation&& operation) {
    try {
        operation();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

class AppleContainerRuntimeProviderScripted : public ::testing::Test {
protected:
    // Creates the workspace, the support parent and a real script at toolPath with mode 0755. The
    // provider's existence and executable checks therefore pass, yet the script never runs because
    // every command goes to the scripted tool.
    AppleContainerRuntimeProviderScripted() {
        fs::create_directories(workspace);
        fs::create_directories(supportParent);
        fs::create_directories(toolPath.parent_path());
        std::ofstream(toolPath) << "#!/bin/sh\n";
        fs::permissions(toolPath, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                      fs::perms::group_exec | fs::perms::others_exec);
        owner.emplace(temporary.path());

        // Starts from the valid test configuration rooted in the temporary directory. It then
        // points the tool path at the script and pins the image by digest.
        configuration = test::validContainerConfiguration(temporary.path().string());
        configuration.containerCLIURL = URL::fileURL(toolPath.string());
        configuration.image = imageTag + "@" + imageDigest;
        configuration.environment = {{"GITHUB_TOKEN", gitHubToken}};
        // Seconds throughout: a 2 s startup limit, a health poll every 10 ms and an exit check
        // every 50 ms keep failing waits short.
        configuration.startupTimeout = 2;
        configuration.healthPollInterval = 0.01;
        configuration.exitCheckInterval = 0.05;

        // Healthy exactly when a running container answers with the token it was given.
        healthy = [this](const URL&, const std::optional<RuntimeAuthorization>& authorization) {
            // Reads the provider's record on every call. It is healthy only once a container is
            // recorded, the presented token equals the recorded one, and the emulated status is
            // "running".
            const auto owned = provider ? provider->ownedContainer() : std::nullopt;
            if (!owned || !authorization || !(owned->authorization == *authorization)) return false;
            const auto found = tool.containers.find(owned->name);
            return found != tool.containers.end() && found->second.status == "running";
        };
    }

    // Rebuilds the provider from the fixture's current fields. Tests change configuration, host,
    // allocator or factories first and then call this. The pointer is kept so the health lambda
    // can reach the provider.
    std::shared_ptr<AppleContainerRuntimeProvider> makeProvider() {
        provider = AppleContainerRuntimeProvider::make({
            .configuration = configuration,
            .commandRunner =
                AppleContainerCommandRunner{[this](const AppleContainerCommand& command, std::stop_token stop) {
                    // Lets a test observe or block a command, with the runner's stop token, before
                    // the scripted tool answers.
                    if (beforeCommand) beforeCommand(command.arguments, stop);
                    return tool(command);
                }},
            .healthChecker =
                RuntimeEndpointHealthChecker{
                    [this](const URL& url, const std::optional<RuntimeAuthorization>& authorization, std::stop_token) {
                        {
                            // healthChecks is guarded because health polling can run on a start
                            // thread while the test thread reads.
                            std::lock_guard lock(healthChecksMutex);
                            healthChecks.push_back(url);
                        }
                        return healthy(url, authorization);
                    }},
            .portAllocator = allocator,
            .authorizationFactory = RuntimeAuthorizationFactory::secure(),
            .fileManager = nz::FileManager::system(),
            .runtimeSupportDirectory = URL::fileURL(support.string(), true),
            .hostPlatform = host,
            .commandBaseEnvironment = baseEnvironment,
            .containerNameFactory = containerNameFactory,
            .ownershipTokenFactory = RuntimeNames::makeOwnershipToken,
            .bootstrapIdentifierFactory = bootstrapIdentifierFactory,
            .runtimeUserID = owner->userID(),
            .runtimeGroupID = owner->groupID(),
        });
        return provider;
    }

    // Every start runs inside owner->act. The default stop token is empty, so only the
    // cancellation test can stop the wait.
    RuntimeStartResult start(std::stop_token stop = {}) {
        return owner->act([&] { return provider->start(stop); });
    }
    std::optional<Error> startError(std::stop_token stop = {}) {
        return containerError([&] { start(stop); });
    }

    // Lists the State directory, or nothing if it does not exist yet. Tests use it to show that no
    // one-time file stays behind.
    std::vector<fs::path> stateFiles() const {
        std::vector<fs::path> files;
        if (!fs::exists(support / "State")) return files;
        for (const auto& entry : fs::directory_iterator(support / "State")) files.push_back(entry.path());
        return files;
    }

    // No invocation of the tool carries a secret in its arguments or its environment.
    void expectNoSecretInvocations(const std::optional<RuntimeAuthorization>& authorization) const {
        for (const auto& command : tool.commands()) {
            std::vector<std::string> texts = command.arguments;
            for (const auto& [key, value] : command.environment) texts.push_back(key + "=" + value);
            for (const auto& text : texts) {
                EXPECT_EQ(text.find(gitHubToken), std::string::npos) << text;
                if (authorization) {
                    EXPECT_EQ(text.find(authorization->token()), std::string::npos) << text;
                }
            }
        }
    }

    test::TemporaryDirectory temporary{"nz-provider-scripted"};
    const fs::path workspace = temporary / "Workspace";
    // The layout of the test configuration: Workspace and Support/Runtime/{State,CodexHome,Work}.
    const fs::path supportParent = temporary / "Support";
    const fs::path support = supportParent / "Runtime";
    const fs::path toolPath = temporary / "bin" / "container";
    std::optional<test::RuntimeFileOwner> owner;

    AppleContainerRuntimeConfiguration configuration;
    ScriptedTool tool;
    // Runs before the tool answers, with the stop token the runner was given.
    std::function<void(const Arguments&, std::stop_token)> beforeCommand;
    // Tests replace this to make health checks always fail or to follow a flag.
    std::function<bool(const URL&, const std::optional<RuntimeAuthorization>&)> healthy;
    std::mutex healthChecksMutex;
    std::vector<URL> healthChecks;
    // A real loopback allocator by default. The port tests replace its reserve function to hand
    // out RecordedReservation objects.
    LoopbackPortAllocator allocator = LoopbackPortAllocator::bsdSocket();
    AppleContainerHostPlatform host = HostDescription::linuxDefault();
    // The provider's base environment for commands. The service test expects every command other
    // than run to carry exactly this map.
    std::map<std::string, std::string> baseEnvironment{{"HOME", "/home/user"}, {"PATH", "/usr/bin:/bin"}};
    AppleContainerRuntimeProvider::NameFactory containerNameFactory = RuntimeNames::makeContainerName;
    AppleContainerRuntimeProvider::NameFactory bootstrapIdentifierFactory = RuntimeNames::makeBootstrapIdentifier;
    std::shared_ptr<AppleContainerRuntimeProvider> provider;
};

// --- Preflight

TEST_F(AppleContainerRuntimeProviderScripted, UnsupportedHostsAreRefusedBeforeAnythingIsTouched) {
    // The tool path also points nowhere, yet the host error is what comes back, so the host is
    // checked first. No command runs and the support directory is never created.
    for (const auto& platform : {AppleContainerHostPlatform{25, "arm64"}, AppleContainerHostPlatform{26, "x86_64"}}) {
        host = platform;
        configuration.containerCLIURL = URL::fileURL((temporary / "missing").string());
        makeProvider();
        EXPECT_EQ(startError(), Error::unsupportedHost(platform.macOSMajor, platform.architecture));
        EXPECT_TRUE(tool.commands().empty());
        EXPECT_FALSE(fs::exists(support));
    }
}

TEST_F(AppleContainerRuntimeProviderScripted, AMissingOrNonExecutableToolIsNamedByItsPath) {
    const auto missing = temporary / "bin" / "absent";
    configuration.containerCLIURL = URL::fileURL(missing.string());
    makeProvider();
    EXPECT_EQ(startError(), Error::containerCLIMissing(missing.string()));

    // Mode 0640 keeps the file but removes every execute bit, which turns the missing-tool error
    // into the not-executable one.
    fs::permissions(toolPath, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    configuration.containerCLIURL = URL::fileURL(toolPath.string());
    makeProvider();
    EXPECT_EQ(startError(), Error::containerCLINotExecutable(toolPath.string()));
    EXPECT_TRUE(tool.commands().empty());
}

TEST_F(AppleContainerRuntimeProviderScripted, VersionReportFailures) {
    struct Case {
        const char* what;
        std::optional<AppleContainerCommandResult> report;
        std::string toolVersion;
        Error expected;
    };
    // "report fails" shows standard error trimmed to "version failed". The last three cases leave
    // report empty so the emulation reports toolVersion. "1.2" cannot be read, while "1.1.9" and
    // "2.0.0" fall just outside >=1.2.0, <2.0.0.
    const std::vector<Case> cases{
        {"report fails", AppleContainerCommandResult{3, "out", " version failed \n"}, "1.2.0",
         Error::commandFailed("system version", 3, "version failed")},
        {"not JSON", AppleContainerCommandResult{0, "container 1.2.0", ""}, "1.2.0", Error::versionResponseInvalid()},
        {"no tool entry",
         AppleContainerCommandResult{0, R"([{"appName":"container-apiserver","version":"1.2.0"}])", ""}, "1.2.0",
         Error::versionResponseInvalid()},
        {"tool version unreadable", std::nullopt, "1.2", Error::versionResponseInvalid()},
        {"tool too old", std::nullopt, "1.1.9", Error::unsupportedVersion("1.1.9", ">=1.2.0, <2.0.0")},
        {"tool too new", std::nullopt, "2.0.0", Error::unsupportedVersion("2.0.0", ">=1.2.0, <2.0.0")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        tool.forget();
        tool.toolVersion = testCase.toolVersion;
        // Captures the case by reference. Returning nullopt for the other verbs lets the emulation
        // answer them.
        tool.intercept = [&](const Arguments& arguments) -> std::optional<AppleContainerCommandResult> {
            if (ScriptedTool::verbOf(arguments) == "system version") return testCase.report;
            return std::nullopt;
        };
        makeProvider();
        EXPECT_EQ(startError(), testCase.expected);
        // Every case fails inside the first command, so nothing follows 'system version'.
        EXPECT_EQ(tool.verbs(), std::vector<std::string>{"system version"});
    }
}

TEST_F(AppleContainerRuntimeProviderScripted, AnOldApiServerIsRefused) {
    tool.apiServerVersion = "1.1.0";
    makeProvider();
    EXPECT_EQ(startError(), Error::unsupportedVersion("1.1.0", ">=1.2.0, <2.0.0"));
    // The API server's version is judged after 'system status', one command later than the tool's
    // own version.
    EXPECT_EQ(tool.verbs(), (std::vector<std::string>{"system version", "system status"}));
}

TEST_F(AppleContainerRuntimeProviderScripted, AStoppedServiceIsStartedAndCheckedAgain) {
    tool.serviceRunning = false;
    // 2.9 s appears below as "--timeout 2" on the start command, cut to whole seconds.
    configuration.startupTimeout = 2.9;
    makeProvider();
    start();
    const auto commands = tool.commands();
    ASSERT_GE(commands.size(), 5u);
    EXPECT_EQ(tool.verbs(),
              (std::vector<std::string>{"system version", "system status", "system start", "system status",
                                        "system version", "list", "image inspect", "run"}));
    EXPECT_EQ(commands[2].arguments, (Arguments{"system", "start", "--enable-kernel-install", "--timeout", "2"}));
    for (const auto& command : commands) {
        EXPECT_EQ(command.executableURL, configuration.containerCLIURL);
        // run carries its own environment with the bootstrap file path, so only the other commands
        // are compared with the base map.
        if (command.arguments[0] != "run") {
            EXPECT_EQ(command.environment, baseEnvironment);
        }
    }
}

TEST_F(AppleContainerRuntimeProviderScripted, AServiceWithoutApiServerEntryIsStartedAnyway) {
    // The status is fine, but the first report names no API server.
    int reports = 0;
    tool.intercept = [&](const Arguments& arguments) -> std::optional<AppleContainerCommandResult> {
        // "++reports == 1" limits the report without an API server to the first call. The check
        // after 'system start' therefore sees the emulation's full report.
        if (ScriptedTool::verbOf(arguments) == "system version" && ++reports == 1) {
            return AppleContainerCommandResult{0, R"([{"appName":"container","version":"1.2.0"}])", ""};
        }
        return std::nullopt;
    };
    makeProvider();
    start();
    const auto verbs = tool.verbs();
    ASSERT_GE(verbs.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(verbs.begin(), verbs.begin() + 5),
              (std::vector<std::string>{"system version", "system status", "system start", "system status",
                                        "system version"}));
}

TEST_F(AppleContainerRuntimeProviderScripted, ServiceStartFailures) {
    struct Case {
        const char* what;
        std::function<std::optional<AppleContainerCommandResult>(const Arguments&, int statusCount, int versionCount)>
            intercept;
        Error expected;
    };
    // The counters let a case fail only the second status or the second version call, which are
    // the checks made after 'system start'.
    const std::vector<Case> cases{
        {"start fails",
         [](const Arguments& arguments, int, int) -> std::optional<AppleContainerCommandResult> {
             if (ScriptedTool::verbOf(arguments) == "system start")
                 return AppleContainerCommandResult{1, "", "refused\n"};
             return std::nullopt;
         },
         Error::serviceStopped("refused")},
        {"still stopped",
         [](const Arguments& arguments, int statusCount, int) -> std::optional<AppleContainerCommandResult> {
             // Status call 2 is the check after the start. Its empty standard error is reported as
             // "no diagnostic output".
             if (ScriptedTool::verbOf(arguments) == "system status" && statusCount == 2) {
                 return AppleContainerCommandResult{1, "", ""};
             }
             return std::nullopt;
         },
         Error::serviceStopped("no diagnostic output")},
        {"second report fails",
         [](const Arguments& arguments, int, int versionCount) -> std::optional<AppleContainerCommandResult> {
             if (ScriptedTool::verbOf(arguments) == "system version" && versionCount == 2) {
                 return AppleContainerCommandResult{2, "bad", ""};
             }
             return std::nullopt;
         },
         Error::commandFailed("system version", 2, "bad")},
        {"second report without API server",
         [](const Arguments& arguments, int, int versionCount) -> std::optional<AppleContainerCommandResult> {
             if (ScriptedTool::verbOf(arguments) == "system version" && versionCount == 2) {
                 // An object holding items instead of an array, with no API server named, gives
                 // serviceVersionUnavailable rather than an invalid-response error.
                 return AppleContainerCommandResult{0, R"({"items":[{"appName":"container","version":"1.2.0"}]})", ""};
             }
             return std::nullopt;
         },
         Error::serviceVersionUnavailable()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        tool.forget();
        // The service begins stopped in every case, so each one goes through the start path.
        tool.serviceRunning = false;
        int statusCount = 0;
        int versionCount = 0;
        tool.intercept = [&](const Arguments& arguments) {
            const auto verb = ScriptedTool::verbOf(arguments);
            if (verb == "system status") ++statusCount;
            if (verb == "system version") ++versionCount;
            return testCase.intercept(arguments, statusCount, versionCount);
        };
        makeProvider();
        EXPECT_EQ(startError(), testCase.expected);
        EXPECT_FALSE(fs::exists(support)) << "nothing is prepared for a start whose preflight failed";
    }
}

// --- Start

TEST_F(AppleContainerRuntimeProviderScripted, StartLaunchesWithOneTimeFilesThatAreGoneAfterwards) {
    std::optional<AppleContainerCommand> runCommand;
    std::map<std::string, std::string> filesAtRun;
    std::map<std::string, unsigned> modesAtRun;
    // Captures the contents and permission bits of the State files at the moment of run, since
    // they are removed before start returns.
    tool.onRun = [&](const AppleContainerCommand& command) {
        runCommand = command;
        for (const auto& file : stateFiles()) {
            std::ifstream stream(file);
            filesAtRun[file.filename().string()] = {std::istreambuf_iterator<char>(stream), {}};
            struct ::stat status {};
            ::lstat(file.c_str(), &status);
            // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
            // bits.
            modesAtRun[file.filename().string()] = status.st_mode & 07777;
        }
    };
    // A fixed identifier makes the names predictable: runtime-token-<32 b>.txt and
    // runtime-credentials-<32 b>.json.
    bootstrapIdentifierFactory = [] { return std::string(32, 'b'); };
    makeProvider();
    const auto result = start();

    // With the service running and the image matching, this is the shortest command order.
    EXPECT_EQ(tool.verbs(),
              (std::vector<std::string>{"system version", "system status", "list", "image inspect", "run"}));
    ASSERT_TRUE(runCommand);
    ASSERT_TRUE(result.authorization);
    EXPECT_EQ(filesAtRun.size(), 2u);
    EXPECT_EQ(filesAtRun["runtime-token-" + std::string(32, 'b') + ".txt"], result.authorization->token() + "\n");
    // The credentials file is the configured environment as JSON, with the slash written as \/.
    EXPECT_EQ(filesAtRun["runtime-credentials-" + std::string(32, 'b') + ".json"],
              R"({"GITHUB_TOKEN":"ghp_ScriptedGitHubToken\/0123456789"})");
    for (const auto& [name, mode] : modesAtRun) EXPECT_EQ(mode, 0600u) << name;
    EXPECT_TRUE(stateFiles().empty()) << "the one-time files are removed once the runtime answered";

    const auto owned = provider->ownedContainer();
    ASSERT_TRUE(owned);
    EXPECT_EQ(result.endpoint, owned->endpoint);
    EXPECT_EQ(result.endpoint.absoluteString().rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(result.previewGatewayPort, owned->previewGatewayPort);
    // Two distinct ports were reserved, one for the endpoint and one for the preview gateway.
    EXPECT_NE(result.previewGatewayPort, result.endpoint.port());
    EXPECT_EQ(runCommand->arguments.size(), 73u);
    // The image is run by its tag, and its digest was checked earlier through 'image inspect'.
    EXPECT_EQ(runCommand->arguments.back(), imageTag);
    EXPECT_NE(std::find(runCommand->arguments.begin(), runCommand->arguments.end(), owned->name),
              runCommand->arguments.end());
    // The container gets the path of the token file under /runtime/state, not the token itself.
    EXPECT_EQ(runCommand->environment.at("NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE"),
              "/runtime/state/runtime-token-" + std::string(32, 'b') + ".txt");
    // The last health check went to the endpoint with /health added.
    EXPECT_EQ(healthChecks.back().absoluteString(), result.endpoint.absoluteString() + "/health");
    expectNoSecretInvocations(result.authorization);

    // The support directory and its State, CodexHome and Work children all end up mode 0700 and
    // owned by the runtime user.
    for (const auto& directory : {support, support / "State", support / "CodexHome", support / "Work"}) {
        struct ::stat status {};
        ASSERT_EQ(::lstat(directory.c_str(), &status), 0) << directory;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << directory;
        EXPECT_EQ(status.st_uid, owner->userID()) << directory;
    }
}

// The second start only inspects the recorded container and gets a healthy answer. It returns the
// same endpoint, token and preview port without a new run.
TEST_F(AppleContainerRuntimeProviderScripted, AHealthyOwnedContainerIsReusedWithoutANewRun) {
    makeProvider();
    const auto first = start();
    tool.forget();
    const auto second = start();
    EXPECT_EQ(tool.verbs(), std::vector<std::string>{"inspect"});
    EXPECT_EQ(second.endpoint, first.endpoint);
    EXPECT_EQ(second.authorization, first.authorization);
    EXPECT_EQ(second.previewGatewayPort, first.previewGatewayPort);
    EXPECT_GE(second.startedAt, first.startedAt);
}

// A stopped owned container fails the health check. The provider inspects it twice, stops it and
// deletes it, then repeats the full start under a new name with a new token.
TEST_F(AppleContainerRuntimeProviderScripted, AnUnhealthyOwnedContainerIsReplaced) {
    makeProvider();
    const auto first = start();
    const auto firstName = provider->ownedContainer()->name;
    tool.containers[firstName].status = "stopped";
    tool.forget();
    const auto second = start();
    EXPECT_EQ(tool.verbs(), (std::vector<std::string>{"inspect", "inspect", "stop", "delete", "system version",
                                                      "system status", "list", "image inspect", "run"}));
    EXPECT_NE(provider->ownedContainer()->name, firstName);
    EXPECT_NE(second.authorization, first.authorization);
    EXPECT_FALSE(tool.containers.contains(firstName));
}

// Once the recorded container is gone or carries another owner label, each start, health and stop
// fails with the ownership error after a single inspect. The record is left as it was.
TEST_F(AppleContainerRuntimeProviderScripted, AContainerWhoseOwnershipCannotBeShownIsNeverTouchedAgain) {
    makeProvider();
    start();
    const auto owned = provider->ownedContainer();
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"deleted outside the application", [&] { tool.containers.erase(owned->name); }},
        // clang-format off
        {"another owner label", [&] { tool.containers[owned->name] = {"someone-else", "running"}; }},
        // clang-format on
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        testCase.change();
        // Two attempts show that the refusal repeats and that nothing beyond the inspect is ever
        // tried.
        for (int attempt = 0; attempt < 2; ++attempt) {
            tool.forget();
            EXPECT_EQ(startError(), Error::containerOwnershipMismatch(owned->name));
            EXPECT_EQ(tool.verbs(), std::vector<std::string>{"inspect"});
        }
        EXPECT_EQ(containerError([&] { provider->health({}); }), Error::containerOwnershipMismatch(owned->name));
        EXPECT_EQ(containerError([&] { provider->stop({}); }), Error::containerOwnershipMismatch(owned->name));
        EXPECT_EQ(provider->ownedContainer(), owned);
    }
}

TEST_F(AppleContainerRuntimeProviderScripted, BadPortsAreReleasedBeforeATokenOrFileIsMade) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> ports;
        std::string message;
    };
    // Port 0 from the first reservation, and 0 or a repeat from the second, are refused with
    // different messages.
    const std::vector<Case> cases{
        {"first port 0", {0}, "port allocator returned port 0"},
        {"second port 0", {41000, 0}, "preview port allocator returned an invalid port"},
        {"the same port twice", {41000, 41000}, "preview port allocator returned an invalid port"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        std::vector<std::shared_ptr<RecordedReservation>> handedOut;
        allocator.reserve = [&] {
            // at(handedOut.size()) gives the case's n-th port to the n-th reserve call.
            handedOut.push_back(std::make_shared<RecordedReservation>(testCase.ports.at(handedOut.size())));
            return handedOut.back();
        };
        makeProvider();
        EXPECT_EQ(startError(), Error::invalidConfiguration(testCase.message));
        EXPECT_EQ(handedOut.size(), testCase.ports.size());
        for (const auto& reservation : handedOut) EXPECT_TRUE(reservation->released);
        EXPECT_TRUE(stateFiles().empty());
    }

    // A failing second reservation gives the first one back and passes its error on.
    std::vector<std::shared_ptr<RecordedReservation>> handedOut;
    // The second reserve throws. The test expects that error to pass through unchanged and the
    // first reservation to be released.
    allocator.reserve = [&]() -> std::shared_ptr<LoopbackPortReservation> {
        if (!handedOut.empty()) throw ManagedRuntimeError::portReservationFailed("Address already in use");
        handedOut.push_back(std::make_shared<RecordedReservation>(41001));
        return handedOut.back();
    };
    makeProvider();
    try {
        start();
        ADD_FAILURE() << "started";
    } catch (const ManagedRuntimeError& error) {
        EXPECT_EQ(error, ManagedRuntimeError::portReservationFailed("Address already in use"));
    }
    EXPECT_TRUE(handedOut.at(0)->released);
}

TEST_F(AppleContainerRuntimeProviderScripted, ARejectedLaunchPlanLeavesNoFileNoReservationAndNoFurtherCommand) {
    std::vector<std::shared_ptr<RecordedReservation>> handedOut;
    allocator.reserve = [&] {
        handedOut.push_back(
            std::make_shared<RecordedReservation>(static_cast<std::uint16_t>(41010 + handedOut.size())));
        return handedOut.back();
    };
    containerNameFactory = [] { return std::string("Not_A_Name"); };
    makeProvider();
    // The name is refused after preflight and after both ports are reserved. Both reservations are
    // still released, and no file or further command follows.
    EXPECT_EQ(startError(), Error::invalidConfiguration("container name is unsafe"));
    EXPECT_EQ(tool.verbs(), (std::vector<std::string>{"system version", "system status"}));
    ASSERT_EQ(handedOut.size(), 2u);
    EXPECT_TRUE(handedOut[0]->released && handedOut[1]->released);
    EXPECT_TRUE(stateFiles().empty());
}

TEST_F(AppleContainerRuntimeProviderScripted, UnsafeBootstrapIdentifiersAndOccupiedFilePathsAreRefused) {
    // A path-like identifier is refused before any file is written.
    bootstrapIdentifierFactory = [] { return std::string("../escape"); };
    makeProvider();
    EXPECT_EQ(startError(), Error::invalidConfiguration("bootstrap identifier is unsafe"));

    // Credentials that are not UTF-8 cannot be written, and no file is.
    bootstrapIdentifierFactory = RuntimeNames::makeBootstrapIdentifier;
    // A lone 0xff byte is not valid UTF-8, so the credentials cannot be encoded as JSON and no
    // file is left.
    configuration.environment = {{"GITHUB_TOKEN", "\xff"}};
    makeProvider();
    EXPECT_EQ(startError(), Error::invalidConfiguration("runtime credentials could not be encoded"));
    EXPECT_TRUE(stateFiles().empty());
    configuration.environment = {{"GITHUB_TOKEN", gitHubToken}};

    // Something already at the credential file's path (not a file, which would be a leftover):
    // the token file goes again, the present entry stays.
    bootstrapIdentifierFactory = [] { return std::string("fixed"); };
    makeProvider();
    owner->act([&] { fs::create_directories(support / "State"); });
    const auto occupied = support / "State" / "runtime-credentials-fixed.json";
    fs::create_directory(occupied);
    owner->adopt(occupied);
    // The token file made before the failure is removed again, and only the occupied entry
    // remains. The last command was 'system status', so nothing was listed or run.
    EXPECT_EQ(startError(), Error::invalidConfiguration("runtime bootstrap material could not be created"));
    EXPECT_EQ(stateFiles(), std::vector<fs::path>{occupied});
    EXPECT_FALSE(tool.verbs().empty());
    EXPECT_EQ(tool.verbs().back(), "system status");
}

// The app died after writing its one-time files: the token and the GitHub token stay on disk
// until the next start sweeps them away.
TEST_F(AppleContainerRuntimeProviderScripted, OneTimeFilesOfADeadStartAreRemovedByTheNextStart) {
    makeProvider();
    owner->act([&] { fs::create_directories(support / "State"); });
    // Both leftovers follow the token and credential name patterns and are swept. notes.txt does
    // not follow them and is kept.
    const std::vector<fs::path> leftovers{support / "State" / "runtime-token-0badc0de.txt",
                                          support / "State" / "runtime-credentials-0badc0de.json"};
    for (const auto& file : leftovers) {
        std::ofstream(file) << gitHubToken;
        ::chmod(file.c_str(), 0600);
        owner->adopt(file);
    }
    const auto unrelated = support / "State" / "notes.txt";
    std::ofstream(unrelated) << "kept";
    owner->adopt(unrelated);

    // The start succeeds, and its sweep leaves only the unrelated file.
    EXPECT_EQ(startError(), std::nullopt);
    EXPECT_EQ(stateFiles(), std::vector<fs::path>{unrelated});
}

// Three layouts are refused in turn: a State symlink, a missing workspace, and a State set to the
// support directory itself. For the symlink, the empty Elsewhere directory shows nothing was
// written through the link.
TEST_F(AppleContainerRuntimeProviderScripted, UnsafeRuntimeDirectoriesAreRefusedWithoutWritingThroughLinks) {
    const auto elsewhere = temporary / "Elsewhere";
    fs::create_directories(support);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, support / "State");
    owner->adopt(temporary.path());
    makeProvider();
    EXPECT_EQ(startError(), Error::invalidConfiguration("runtime directories are unsafe"));
    EXPECT_TRUE(fs::is_empty(elsewhere));

    fs::remove(support / "State");
    // The link is gone now, so the missing workspace alone causes the refusal.
    fs::remove_all(workspace);
    makeProvider();
    EXPECT_EQ(startError(), Error::invalidConfiguration("runtime directories are unsafe"));

    // The state directory given as the support directory itself, the others outside it.
    fs::create_directories(workspace);
    // The other two directories are moved outside the support directory.
    configuration.stateDirectory = URL::fileURL(support.string(), true);
    configuration.codexHomeDirectory = URL::fileURL((temporary / "CodexHome").string(), true);
    configuration.workDirectory = URL::fileURL((temporary / "Work").string(), true);
    makeProvider();
    EXPECT_EQ(startError(), Error::invalidConfiguration("runtime directories are unsafe"));
}

TEST_F(AppleContainerRuntimeProviderScripted, AbandonedRuntimeContainersAreRemovedWhoeverStartedThem) {
    // A 0.2 s shutdown timeout shows up below as "--time 1" on the abandoned container's stop.
    configuration.shutdownTimeout = 0.2;
    tool.containers["nuvra-code-0123456789abcdef01234567"] = {"earlier-run", "running"};
    tool.containers["nuvra-code-ABC"] = {"x", "running"};
    tool.containers["other-app"] = {"x", "running"};
    makeProvider();
    start();
    std::vector<Arguments> removal;
    for (const auto& command : tool.commands()) {
        if (command.arguments[0] == "stop" || command.arguments[0] == "delete") removal.push_back(command.arguments);
    }
    // The sweep deletes with --force, while provider->stop in its own test uses plain delete.
    EXPECT_EQ(removal, (std::vector<Arguments>{{"stop", "--time", "1", "nuvra-code-0123456789abcdef01234567"},
                                               {"delete", "--force", "nuvra-code-0123456789abcdef01234567"}}));
    EXPECT_TRUE(tool.containers.contains("other-app"));
    // Containers named nuvra-code-ABC and other-app are left alone, as is any container owner
    // label.
    EXPECT_TRUE(tool.containers.contains("nuvra-code-ABC"));

    // A failing list or failing removals never stop the start.
    tool.intercept = [](const Arguments& arguments) -> std::optional<AppleContainerCommandResult> {
        if (arguments[0] == "list") return AppleContainerCommandResult{0, "not json", ""};
        return std::nullopt;
    };
    provider->stop({});
    owner->act([&] { provider->start({}); });
}

// Any other digest, even one that differs only in letter case, and a failed image inspect all end
// the start before run. No one-time file is left behind.
TEST_F(AppleContainerRuntimeProviderScripted, AnImageThatNoLongerMatchesItsPinIsNeverRun) {
    struct Case {
        const char* what;
        std::function<void()> change;
        Error expected;
    };
    const std::vector<Case> cases{
        {"another digest", [&] { tool.installedDigest = "sha256:" + std::string(64, 'd'); },
         Error::containerLaunchFailed("Installed image " + imageTag + " no longer matches the verified digest.")},
        {"letter case differs", [&] { tool.installedDigest = "sha256:" + std::string(64, 'C'); },
         Error::containerLaunchFailed("Installed image " + imageTag + " no longer matches the verified digest.")},
        {"image missing",
         [&] {
             tool.intercept = [](const Arguments& arguments) -> std::optional<AppleContainerCommandResult> {
                 if (ScriptedTool::verbOf(arguments) == "image inspect") {
                     return AppleContainerCommandResult{1, "", "image not found\n"};
                 }
                 return std::nullopt;
             };
         },
         Error::containerLaunchFailed("image not found")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        tool.forget();
        testCase.change();
        makeProvider();
        EXPECT_EQ(startError(), testCase.expected);
        const auto verbs = tool.verbs();
        EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "run"), 0);
        EXPECT_TRUE(stateFiles().empty());
        const auto commands = tool.commands();
        const auto inspected = std::find_if(commands.begin(), commands.end(), [](const auto& command) {
            return ScriptedTool::verbOf(command.arguments) == "image inspect";
        });
        ASSERT_NE(inspected, commands.end());
        // The image is inspected by its tag, not by the pinned tag@digest reference.
        EXPECT_EQ(inspected->arguments, (Arguments{"image", "inspect", imageTag}));
    }
}

// A failed run leaves no State file and no recorded container. Its standard error is trimmed into
// the error message.
TEST_F(AppleContainerRuntimeProviderScripted, AFailedRunRemovesTheFilesAndRecordsNothing) {
    tool.intercept = [](const Arguments& arguments) -> std::optional<AppleContainerCommandResult> {
        if (arguments[0] == "run") return AppleContainerCommandResult{125, "", "  publish failed: port in use \n"};
        return std::nullopt;
    };
    makeProvider();
    const auto error = startError();
    EXPECT_EQ(error, Error::containerLaunchFailed("publish failed: port in use"));
    EXPECT_TRUE(stateFiles().empty());
    EXPECT_EQ(provider->ownedContainer(), std::nullopt);
}

// A container that starts out stopped is caught by the first exit check, long before the 30 s
// deadline. The last non-blank log line, with trailing spaces trimmed, becomes the error, and the
// container is stopped and deleted.
TEST_F(AppleContainerRuntimeProviderScripted, ARuntimeThatExitsFailsAtTheFirstExitCheckAndIsCleanedUp) {
    configuration.startupTimeout = 30;
    tool.runStatus = "stopped";
    tool.logText = "starting\nfatal: missing token file   \n\n";
    makeProvider();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(startError(), Error::runtimeStoppedBeforeHealthy("fatal: missing token file"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << "not at the deadline";
    EXPECT_TRUE(stateFiles().empty());
    EXPECT_TRUE(tool.containers.empty()) << "the container is stopped and deleted";
    EXPECT_EQ(provider->ownedContainer(), std::nullopt);
    const auto verbs = tool.verbs();
    // The logs are read, then comes the same inspect, stop, delete sequence that provider->stop
    // uses.
    EXPECT_EQ(std::vector<std::string>(verbs.end() - 4, verbs.end()),
              (std::vector<std::string>{"logs", "inspect", "stop", "delete"}));
}

TEST_F(AppleContainerRuntimeProviderScripted, ARuntimeThatNeverAnswersTimesOutWithItsLastLineCut) {
    // A 0.3 s limit with exit checks every 0.1 s leaves room for at least two inspects before the
    // timeout.
    configuration.startupTimeout = 0.3;
    configuration.exitCheckInterval = 0.1;
    const std::string longLine(1000, 'z');
    tool.logText = "first\n" + longLine + "\n";
    healthy = [](const URL&, const std::optional<RuntimeAuthorization>&) { return false; };
    makeProvider();
    const auto error = startError();
    ASSERT_TRUE(error);
    const auto& owned = tool.commands();
    std::string endpoint;
    for (const auto& command : owned) {
        if (command.arguments[0] == "run") {
            const auto publish = std::find(command.arguments.begin(), command.arguments.end(), "--publish");
            const auto& mapping = *(publish + 1);  // 127.0.0.1:<port>:4999
            endpoint = "http://127.0.0.1:" + mapping.substr(10, mapping.rfind(':') - 10) + "/health";
        }
    }
    // The 1000-character last line is cut to 400 characters in both the error and its description.
    EXPECT_EQ(error, Error::healthCheckTimedOut(endpoint, 0.3, std::string(400, 'z')));
    EXPECT_EQ(error->description(),
              "Container runtime health check timed out after 0.3s at " + endpoint + ". " + std::string(400, 'z'));
    EXPECT_TRUE(stateFiles().empty());
    EXPECT_TRUE(tool.containers.empty());
    // Several exit checks ran while waiting (the container kept running).
    const auto verbs = tool.verbs();
    EXPECT_GE(std::count(verbs.begin(), verbs.end(), "inspect"), 2);
}

TEST_F(AppleContainerRuntimeProviderScripted, ExitChecksThatCannotReadTheStatusKeepWaiting) {
    configuration.startupTimeout = 0.25;
    configuration.exitCheckInterval = 0;
    tool.runStatus = "stopped";
    healthy = [](const URL&, const std::optional<RuntimeAuthorization>&) { return false; };
    // None of these inspections counts as a stop: one is not an array, one describes another
    // container, one holds a non-object entry. The wait runs to the timeout instead.
    for (const std::string inspection :
         {R"({"status":"stopped"})", R"([{"configuration":{"id":"another"},"status":"stopped"}])",
          R"([{"status":"stopped"}, "text"])"}) {
        SCOPED_TRACE(inspection);
        tool.forget();
        tool.intercept = [&](const Arguments& arguments) -> std::optional<AppleContainerCommandResult> {
            if (arguments[0] == "inspect") return AppleContainerCommandResult{0, inspection, ""};
            if (arguments[0] == "logs") return AppleContainerCommandResult{1, "", "no logs"};
            return std::nullopt;
        };
        makeProvider();
        const auto error = startError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), Error::Case::healthCheckTimedOut);
        // With logs failing, the error carries no runtime output, and its description ends at the
        // health URL.
        EXPECT_EQ(error->runtimeOutput(), std::nullopt);
        EXPECT_TRUE(error->description().ends_with("/health."));
        const auto verbs = tool.verbs();
        EXPECT_GE(std::count(verbs.begin(), verbs.end(), "inspect"), 2);
        EXPECT_TRUE(stateFiles().empty());
    }
}

// Stopping the token 150 ms into a 30 s wait throws CancellationError well before the deadline.
// The container and the files are still cleaned up.
TEST_F(AppleContainerRuntimeProviderScripted, CancellingTheWaitStopsTheContainerAndRemovesTheFiles) {
    configuration.startupTimeout = 30;
    healthy = [](const URL&, const std::optional<RuntimeAuthorization>&) { return false; };
    makeProvider();
    std::stop_source cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        cancel.request_stop();
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(start(cancel.get_token()), CancellationError);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_TRUE(stateFiles().empty());
    EXPECT_TRUE(tool.containers.empty());
}

// Even when the cleanup stop fails, the error stays the runtime-stopped one from the wait, and the
// container stays recorded.
TEST_F(AppleContainerRuntimeProviderScripted, AFailedStopAfterAFailedWaitStillReportsTheWait) {
    tool.runStatus = "stopped";
    tool.intercept = [](const Arguments& arguments) -> std::optional<AppleContainerCommandResult> {
        if (arguments[0] == "stop") return AppleContainerCommandResult{1, "", "stop refused"};
        return std::nullopt;
    };
    makeProvider();
    const auto error = startError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Error::Case::runtimeStoppedBeforeHealthy);
    EXPECT_TRUE(stateFiles().empty());
    EXPECT_TRUE(provider->ownedContainer()) << "a container that could not be stopped stays recorded";
}

// --- Health, stop and logs

TEST_F(AppleContainerRuntimeProviderScripted, HealthReportsStoppedReadyOrDegraded) {
    makeProvider();
    // Before any start, health reports stopped with no endpoint, token or port, and runs no
    // command.
    const auto stopped = provider->health({});
    EXPECT_EQ(stopped.phase, RuntimePhase::stopped);
    EXPECT_EQ(stopped.endpoint, std::nullopt);
    EXPECT_EQ(stopped.authorization, std::nullopt);
    EXPECT_EQ(stopped.previewGatewayPort, std::nullopt);
    EXPECT_TRUE(tool.commands().empty());

    const auto started = start();
    const auto ready = provider->health({});
    EXPECT_EQ(ready.phase, RuntimePhase::ready);
    EXPECT_EQ(ready.endpoint, started.endpoint);
    EXPECT_EQ(ready.authorization, started.authorization);
    EXPECT_EQ(ready.previewGatewayPort, started.previewGatewayPort);

    // A failing health check on a recorded container reports degraded but keeps the endpoint and
    // token.
    healthy = [](const URL&, const std::optional<RuntimeAuthorization>&) { return false; };
    const auto degraded = provider->health({});
    EXPECT_EQ(degraded.phase, RuntimePhase::degraded);
    EXPECT_EQ(degraded.endpoint, started.endpoint);
    EXPECT_EQ(degraded.authorization, started.authorization);
}

TEST_F(AppleContainerRuntimeProviderScripted, StopStopsAndDeletesOrKeepsTheRecordOnFailure) {
    makeProvider();
    // Stop with nothing recorded runs no command.
    provider->stop({});
    EXPECT_TRUE(tool.commands().empty());

    start();
    const auto name = provider->ownedContainer()->name;
    tool.intercept = [](const Arguments& arguments) -> std::optional<AppleContainerCommandResult> {
        if (arguments[0] == "stop") return AppleContainerCommandResult{1, "", "cannot stop\n"};
        return std::nullopt;
    };
    tool.forget();
    EXPECT_EQ(containerError([&] { provider->stop({}); }), Error::commandFailed("stop", 1, "cannot stop"));
    // A failed stop comes after the ownership inspect, and delete is skipped, so the record is
    // kept.
    EXPECT_EQ(tool.verbs(), (std::vector<std::string>{"inspect", "stop"}));
    EXPECT_TRUE(provider->ownedContainer());

    tool.intercept = nullptr;
    tool.forget();
    provider->stop({});
    // A successful stop is inspect, then "stop --time 10", then delete. After it the record is
    // cleared and health reports stopped.
    EXPECT_EQ(tool.commands().at(1).arguments, (Arguments{"stop", "--time", "10", name}));
    EXPECT_EQ(tool.commands().at(2).arguments, (Arguments{"delete", name}));
    EXPECT_EQ(provider->ownedContainer(), std::nullopt);
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::stopped);
}

// Collects events until next() returns nothing. An error thrown by next() passes through to the
// caller.
std::vector<RuntimeLogEvent> drain(const std::shared_ptr<EventStream<RuntimeLogEvent>>& stream) {
    std::vector<RuntimeLogEvent> events;
    while (auto event = stream->next()) events.push_back(*event);
    return events;
}

TEST_F(AppleContainerRuntimeProviderScripted, LogsAreOneSnapshotAfterTheCursor) {
    makeProvider();
    // With no container recorded, the stream is empty and no command runs.
    EXPECT_TRUE(drain(provider->logs(std::nullopt)).empty());
    EXPECT_TRUE(tool.commands().empty());

    start();
    tool.logText = "one\ntwo\nthree\n";
    tool.forget();
    const auto events = drain(provider->logs(std::nullopt));
    // at(1) because the logs command comes after the ownership inspect. It asks for the last 200
    // lines once.
    EXPECT_EQ(tool.commands().at(1).arguments, (Arguments{"logs", "-n", "200", provider->ownedContainer()->name}));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].message, "three");
    // The cursor of "two" leaves only "three", and the last cursor leaves nothing.
    const auto resumed = drain(provider->logs(events[1].cursor));
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].message, "three");
    EXPECT_TRUE(drain(provider->logs(events[2].cursor)).empty());

    tool.intercept = [](const Arguments& arguments) -> std::optional<AppleContainerCommandResult> {
        if (arguments[0] == "logs") return AppleContainerCommandResult{4, "", "log store unavailable"};
        return std::nullopt;
    };
    // The failure shows up while draining, not when logs() hands back the stream.
    const auto failing = provider->logs(std::nullopt);
    try {
        drain(failing);
        ADD_FAILURE() << "the stream ended normally";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::commandFailed("logs", 4, "log store unavailable"));
    }
}

TEST_F(AppleContainerRuntimeProviderScripted, ReleasingALogStreamEndsItsReadingBeforeTheLogsCommand) {
    makeProvider();
    start();
    tool.forget();

    std::mutex mutex;
    std::condition_variable_any changed;
    bool inspecting = false;
    bool inspectEnded = false;
    // Only the inspect blocks, so the test can release the stream while its reader is stuck inside
    // that command.
    beforeCommand = [&](const Arguments& arguments, std::stop_token stop) {
        if (arguments[0] != "inspect") return;
        std::unique_lock lock(mutex);
        inspecting = true;
        changed.notify_all();
        // Blocks like a tool that does not answer, until the runner is told to stop.
        changed.wait(lock, stop, [] { return false; });
        inspectEnded = true;
    };
    auto stream = provider->logs(std::nullopt);
    {
        std::unique_lock lock(mutex);
        // The 10 s limit keeps a broken reader from hanging the test forever.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inspecting; }));
    }
    // Dropping the last handle must fire the runner's stop token and wait for the reader.
    stream.reset();

    // The release waited for the reader: the blocked command was ended and nothing followed it.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(inspectEnded);
    EXPECT_EQ(tool.verbs(), std::vector<std::string>{"inspect"});
    // Only the fixture still holds the provider, so the released stream kept no reference to it.
    EXPECT_EQ(provider.use_count(), 1);
}

// A start waiting for health must not block health(). The container is recorded before polling, so
// health sees it as degraded. Flipping answerHealthy then lets the start finish with the same
// endpoint and token.
TEST_F(AppleContainerRuntimeProviderScripted, OtherCallsGetInWhileAStartWaits) {
    configuration.startupTimeout = 10;
    std::atomic<bool> answerHealthy = false;
    healthy = [&](const URL&, const std::optional<RuntimeAuthorization>&) { return answerHealthy.load(); };
    makeProvider();
    std::optional<RuntimeStartResult> result;
    std::thread starter([&] { result = start(); });
    while (!provider->ownedContainer()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The container is recorded before the wait, and the wait holds nothing.
    const auto during = provider->health({});
    EXPECT_EQ(during.phase, RuntimePhase::degraded);
    EXPECT_EQ(during.endpoint, provider->ownedContainer()->endpoint);
    answerHealthy = true;
    starter.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->endpoint, during.endpoint);
    EXPECT_EQ(result->authorization, during.authorization);
}

// --- Construction

TEST_F(AppleContainerRuntimeProviderScripted, TheSystemProviderValidatesAndNeedsThePerUserDirectories) {
    auto invalid = configuration;
    invalid.cpuCount = 0;
    // system() checks the configuration before it looks for directories, so a CPU count of 0 fails
    // even when no directory is known.
    EXPECT_EQ(containerError([&] { AppleContainerRuntimeProvider::system(invalid); }),
              Error::invalidConfiguration("runtime CPU limit must be between 1 and 32"));
    EXPECT_EQ(containerError([&] { makeProvider(); }), std::nullopt);
    // An infinite startup timeout is refused with the "must be positive" message.
    configuration.startupTimeout = std::numeric_limits<double>::infinity();
    EXPECT_EQ(containerError([&] { makeProvider(); }), Error::invalidConfiguration("startup timeout must be positive"));

    // These directories know no environment variable and no home directory.
    const StandardDirectories nowhere([](const std::string&) { return std::optional<std::string>(); },
                                      [] { return std::optional<std::string>(); });
    EXPECT_EQ(containerError([&] { AppleContainerRuntimeProvider::system(invalid, nowhere); }),
              Error::invalidConfiguration("runtime CPU limit must be between 1 and 32"));
    auto valid = invalid;
    valid.cpuCount = 1;
    EXPECT_EQ(containerError([&] { AppleContainerRuntimeProvider::system(valid, nowhere); }),
              Error::invalidConfiguration("application support directory is unavailable"));

    const auto home = temporary / "home";
    fs::create_directories(home);
    // Only XDG_DATA_HOME is set, so the support directory is placed under home/data, in the
    // application's folder with Runtime below it.
    const StandardDirectories here(
        [&](const std::string& name) {
            return name == "XDG_DATA_HOME" ? std::optional<std::string>((home / "data").string()) : std::nullopt;
        },
        [&] { return std::optional<std::string>(home.string()); });
    const auto built = AppleContainerRuntimeProvider::system(valid, here);
    EXPECT_EQ(built->runtimeSupportDirectory().path(), (home / "data" / "Nuvra Ziro" / "Runtime").string());
    EXPECT_EQ(built->ownedContainer(), std::nullopt);
    EXPECT_FALSE(fs::exists(home / "data")) << "building the provider creates no directory";
}

}  // namespace
}  // namespace nz
