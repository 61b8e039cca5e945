/*
 * Drives ManagedProcessRuntimeProvider against real helper processes: in most tests the
 * FakeRuntime executable is symlinked in as the bundle's runtime helper, while the health checker,
 * loopback port allocator and authorization factory are the real ones. The fixture lays out a
 * bundle under a temporary directory and installs the helper with its switches. It builds the
 * provider either through bundled, which derives the configuration from the bundle and user
 * folders, or through provider, which sets explicit short waits. After a launch, dump reads back
 * what the helper observed, and the destructor kills any helper a test left behind.
 */
#include "Runtime/Managed/ManagedProcessRuntimeProvider.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "FakeRuntime.hpp"
#include "Runtime/FailedRuntimeProvider.hpp"
#include "Runtime/ManagedRuntimeError.hpp"
#include "Storage/AppDirectories.hpp"
#include "TemporaryDirectory.hpp"
#include "ThrownError.hpp"

// The provider with real helper processes: the stand-in runtime installed as the bundle's
// runtime helper, the real health checker, port allocator and token source.

namespace {

using namespace std::chrono_literals;
using nz::ManagedProcessRuntimeProvider;
using nz::ManagedRuntimeError;
using nz::RuntimeLogEvent;
using nz::RuntimeLogLevel;
using nz::RuntimePhase;
using nz::URL;
using nz::test::FakeRuntimeDump;
using nz::test::FakeRuntimeOptions;
using nz::test::thrownError;

// kill with signal 0 only probes the process: success, or any error other than ESRCH such as
// EPERM, means a process with that identifier still exists.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class ManagedProcessRuntimeProviderIntegrationTests : public ::testing::Test {
protected:
    // The bundle's Runtime folder must exist before installHelper links the helper into it or a
    // test writes a script there.
    ManagedProcessRuntimeProviderIntegrationTests() { std::filesystem::create_directories(resources / "Runtime"); }

    ~ManagedProcessRuntimeProviderIntegrationTests() override {
        // A helper a test left running (one that ignores SIGTERM) goes with the test.
        for (const pid_t pid : helpersToKill) ::kill(pid, SIGKILL);
    }

    // The stand-in runtime under the helper's name; it reads its switches from a file beside it,
    // since the provider passes the helper no arguments.
    void installHelper(FakeRuntimeOptions options) {
        // The helper writes what it observed to dumpFile, which dump then reads and removes.
        options.dumpFile = dumpFile;
        std::filesystem::create_symlink(nz::test::fakeRuntimePath(), helper);
        options.writeArgumentsFile(helper);
    }

    // Resolves only XDG_DATA_HOME and XDG_CACHE_HOME, to data and cache inside the temporary
    // directory, and answers nothing for any other name, so the support directory the provider
    // derives lies under the test's directory.
    nz::StandardDirectories userFolders() const {
        const auto data = (directory / "data").string();
        const auto cache = (directory / "cache").string();
        return nz::StandardDirectories(
            [data, cache](const std::string& name) -> std::optional<std::string> {
                if (name == "XDG_DATA_HOME") return data;
                if (name == "XDG_CACHE_HOME") return cache;
                return std::nullopt;
            },
            [] { return std::optional<std::string>(); });
    }

    // Builds from the bundle at resources, the user folders above and this test process's
    // identifier as the parent.
    std::shared_ptr<nz::RuntimeProvider> bundled(const std::optional<URL>& workspace) const {
        return ManagedProcessRuntimeProvider::bundled(workspace, nz::Bundle(resources), userFolders(), ::getpid());
    }

    // The bundled settings with shorter waits.
    std::shared_ptr<ManagedProcessRuntimeProvider> provider(double startupTimeout, double shutdownTimeout,
                                                            double healthPollInterval = 0.05) const {
        // Only the three waits vary per test; the helper path, HOST variable, loopback endpoint
        // without a port, health path and 524288-byte log limit are fixed.
        nz::ManagedRuntimeConfiguration configuration{
            .helperURL = URL::fileURL(helper.string()),
            .arguments = {},
            .workingDirectory = std::nullopt,
            .environment = {{"HOST", "127.0.0.1"}},
            .endpoint = URL::parse("http://127.0.0.1").value(),
            .healthPath = "/health",
            .startupTimeout = startupTimeout,
            .shutdownTimeout = shutdownTimeout,
            .healthPollInterval = healthPollInterval,
            .maximumLogBytes = 524288,
        };
        return ManagedProcessRuntimeProvider::make({
            .configuration = configuration,
            .processFactory = nz::ManagedChildProcessFactory::foundation(),
            .healthChecker = nz::RuntimeEndpointHealthChecker::urlSession(),
            .loopbackPortAllocator = nz::LoopbackPortAllocator::bsdSocket(),
            .authorizationFactory = nz::RuntimeAuthorizationFactory::secure(),
            .fileManager = nz::FileManager::system(),
        });
    }

    // A launch that never writes a dump fails the test by throwing. The identifier is recorded so
    // the destructor can SIGKILL it, and the file is removed so a later dump can only come from a
    // new launch.
    FakeRuntimeDump dump() {
        auto read = FakeRuntimeDump::waitFor(dumpFile);
        if (!read) throw std::runtime_error("the helper wrote no dump");
        helpersToKill.push_back(read->processIdentifier);
        std::filesystem::remove(dumpFile);
        return *read;
    }

    // The first event with exactly this message, or none.
    static std::optional<RuntimeLogEvent> find(const std::vector<RuntimeLogEvent>& events, const std::string& message) {
        for (const auto& event : events) {
            if (event.message == message) return event;
        }
        return std::nullopt;
    }

    nz::test::TemporaryDirectory directory{"nz-managed-helper"};
    std::filesystem::path resources = directory / "resources";
    std::filesystem::path helper = resources / "Runtime" / ManagedProcessRuntimeProvider::helperFileName;
    std::filesystem::path dumpFile = directory / "dump.json";
    std::vector<pid_t> helpersToKill;
};

TEST_F(ManagedProcessRuntimeProviderIntegrationTests,
       StartLeadsToReadyWithExactlyTheContractEnvironmentAndTheTokenOnStdin) {
    installHelper({});
    // The ".." in the workspace path is expected to be resolved: the helper sees
    // directory/workspace in NUVRA_ZIRO_WORKSPACE.
    const auto provider = bundled(URL::fileURL((directory / "projects" / ".." / "workspace").string(), true));
    // bundled returns the managed provider only when building succeeded; otherwise it returns a
    // FailedRuntimeProvider, as BuildingFailuresSurfaceAtTheFirstCall shows.
    ASSERT_TRUE(std::dynamic_pointer_cast<ManagedProcessRuntimeProvider>(provider));
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::stopped);

    const auto started = provider->start({});
    const auto helperView = dump();
    ASSERT_TRUE(started.authorization);
    // The configured endpoint has no port; start fills in the one the allocator reserved, and the
    // absolute string then carries exactly that port and no path.
    const auto port = started.endpoint.port();
    ASSERT_TRUE(port);
    EXPECT_EQ(started.endpoint.absoluteString(), "http://127.0.0.1:" + std::to_string(*port));
    EXPECT_EQ(started.previewGatewayPort, std::nullopt);

    // Nothing of this process's own environment (PATH, HOME, ...) reaches the helper.
    const auto supportDirectory = directory / "data" / "Nuvra Ziro" / "Runtime";
    // HOST comes from the bundled configuration, PORT from the reservation, the two CALVENOR
    // variables from the parent identifier and the support directory under XDG_DATA_HOME, and the
    // workspace variable from the resolved path.
    EXPECT_EQ(helperView.environment, (std::map<std::string, std::string>{
                                          {"HOST", "127.0.0.1"},
                                          {"PORT", std::to_string(*port)},
                                          {"CALVENOR_PARENT_PID", std::to_string(::getpid())},
                                          {"CALVENOR_RUNTIME_SUPPORT_DIR", supportDirectory.string()},
                                          {"NUVRA_ZIRO_WORKSPACE", (directory / "workspace").string()},
                                      }));
    // The token, one line feed, then end of file (the stand-in reads its input to the end).
    EXPECT_EQ(helperView.tokenSource, "stdin");
    EXPECT_EQ(helperView.standardInput, started.authorization->token() + "\n");
    // The helper also runs inside that same support directory.
    EXPECT_EQ(helperView.workingDirectory, supportDirectory.string());

    const auto health = provider->health({});
    EXPECT_EQ(health.phase, RuntimePhase::ready);
    EXPECT_EQ(health.endpoint, started.endpoint);
    EXPECT_EQ(health.authorization, started.authorization);

    // A second start reuses the helper.
    const auto again = provider->start({});
    EXPECT_EQ(again.endpoint, started.endpoint);
    EXPECT_EQ(again.authorization, started.authorization);
    // The reuse check answers healthy, so nothing new is launched: the dump file that dump()
    // removed stays absent.
    EXPECT_FALSE(std::filesystem::exists(dumpFile));

    provider->stop({});
    // stop sends SIGTERM and waits; the helper exits, so its identifier no longer names a process.
    EXPECT_FALSE(processExists(helperView.processIdentifier));
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::stopped);
}

TEST_F(ManagedProcessRuntimeProviderIntegrationTests, WithoutAWorkspaceTheEnvironmentHasNoWorkspaceVariable) {
    installHelper({});
    const auto provider = bundled(std::nullopt);
    provider->start({});
    const auto helperView = dump();
    provider->stop({});
    std::vector<std::string> names;
    // environment is a std::map, so the names come out sorted; NUVRA_ZIRO_WORKSPACE is absent
    // rather than empty.
    for (const auto& [name, value] : helperView.environment) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"CALVENOR_PARENT_PID", "CALVENOR_RUNTIME_SUPPORT_DIR", "HOST", "PORT"}));
}

TEST_F(ManagedProcessRuntimeProviderIntegrationTests, BuildingFailuresSurfaceAtTheFirstCall) {
    struct Case {
        std::string name;
        std::shared_ptr<nz::RuntimeProvider> provider;
        std::string description;
    };
    // Each case is rejected while building, so bundled hands back a FailedRuntimeProvider holding
    // the error: an https workspace and a parent identifier of 0.
    const Case cases[] = {
        {"workspace not a file URL", bundled(URL::parse("https://example.com/workspace")),
         "Invalid runtime configuration: workspace must be a file URL"},
        {"parent process id",
         ManagedProcessRuntimeProvider::bundled(std::nullopt, nz::Bundle(resources), userFolders(), 0),
         "Invalid runtime configuration: parent process identifier must be positive"},
    };
    for (const auto& testCase : cases) {
        ASSERT_TRUE(std::dynamic_pointer_cast<nz::FailedRuntimeProvider>(testCase.provider)) << testCase.name;
        const auto health = thrownError<ManagedRuntimeError>([&] { testCase.provider->health({}); });
        ASSERT_TRUE(health) << testCase.name;
        EXPECT_EQ(health->description(), testCase.description);
        // start throws the same error as health, while stop, with nothing to stop, does not throw.
        EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { testCase.provider->start({}); }), health);
        EXPECT_NO_THROW(testCase.provider->stop({}));
    }

    // Neither source answers anything, so the user folders cannot be resolved.
    const auto noUserFolders = ManagedProcessRuntimeProvider::bundled(
        std::nullopt, nz::Bundle(resources),
        nz::StandardDirectories([](const std::string&) { return std::optional<std::string>(); },
                                [] { return std::optional<std::string>(); }),
        ::getpid());
    ASSERT_TRUE(std::dynamic_pointer_cast<nz::FailedRuntimeProvider>(noUserFolders));
    // This building failure keeps the AppDirectoriesError itself rather than a
    // ManagedRuntimeError, and it too is raised only at the first call.
    EXPECT_THROW(noUserFolders->start({}), nz::AppDirectoriesError);
    // Nothing was created while building.
    EXPECT_FALSE(std::filesystem::exists(directory / "data"));
}

TEST_F(ManagedProcessRuntimeProviderIntegrationTests, AMissingOrNonExecutableHelperFailsTheStart) {
    // Nothing is installed yet: the provider still builds, and the helper is checked only at
    // start.
    const auto provider = bundled(std::nullopt);
    ASSERT_TRUE(std::dynamic_pointer_cast<ManagedProcessRuntimeProvider>(provider));
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider->start({}); }),
              ManagedRuntimeError::helperMissing(helper.string()));

    // A symlink to a file that does not exist counts as missing, not as non-executable.
    std::filesystem::create_symlink(directory / "nowhere", helper);
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider->start({}); }),
              ManagedRuntimeError::helperMissing(helper.string()));
    std::filesystem::remove(helper);

    std::filesystem::copy_file(nz::test::fakeRuntimePath(), helper);
    // A real copy of the helper with no execute bit is reported as present but not executable;
    // after each failure nothing is left running.
    std::filesystem::permissions(helper, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider->start({}); }),
              ManagedRuntimeError::helperNotExecutable(helper.string()));
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::stopped);
}

TEST_F(ManagedProcessRuntimeProviderIntegrationTests, AHelperThatExitsBeforeItIsHealthyGivesItsStatusAndLastWords) {
    FakeRuntimeOptions options;
    // The helper prints one line to each stream and exits with status 3 after 0.3 s, never
    // answering the health check.
    options.exitStatus = 3;
    options.exitDelaySeconds = 0.3;
    options.neverHealthy = true;
    options.standardOutputLines = {"opening the database"};
    options.standardErrorLines = {"fatal: the database is locked"};
    installHelper(options);
    const auto provider = bundled(std::nullopt);
    // The exit, not the startup timeout, ends the start: processExited carries the helper's own
    // status.
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider->start({}); }), ManagedRuntimeError::processExited(3));

    // Read from the log at once: what the helper printed last is there before its exit is reported.
    const auto events = std::dynamic_pointer_cast<ManagedProcessRuntimeProvider>(provider)->retainedLogSnapshot();
    const auto lastWords = find(events, "fatal: the database is locked");
    ASSERT_TRUE(lastWords);
    EXPECT_EQ(lastWords->level, RuntimeLogLevel::error);
    const auto output = find(events, "opening the database");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->level, RuntimeLogLevel::info);

    const auto health = provider->health({});
    EXPECT_EQ(health.phase, RuntimePhase::stopped);
    EXPECT_EQ(health.endpoint, std::nullopt);
}

TEST_F(ManagedProcessRuntimeProviderIntegrationTests, OutputStillInThePipesAtTheExitIsLoggedBeforeTheExitIsReported) {
    // Takes the token, then floods both pipes and exits at once.
    std::ofstream(helper) << "#!/bin/sh\n"
                             "read token\n"
                             "i=1\n"
                             "while [ $i -le 300 ]; do echo \"line $i\"; i=$((i + 1)); done\n"
                             "echo \"fatal: last words\" >&2\n"
                             "exit 7\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    // Polled often, so that the exit is seen right after it happens.
    const auto provider = this->provider(10, 5, 0.001);
    // The script reads the token line, writes 300 lines and one error line, then exits 7 before
    // ever serving health.
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider->start({}); }), ManagedRuntimeError::processExited(7));
    const auto events = provider->retainedLogSnapshot();
    // The last standard output line and the error line are both retained, so the pipes were
    // drained before processExited was thrown.
    EXPECT_TRUE(find(events, "line 300"));
    const auto lastWords = find(events, "fatal: last words");
    ASSERT_TRUE(lastWords);
    EXPECT_EQ(lastWords->level, RuntimeLogLevel::error);
}

TEST_F(ManagedProcessRuntimeProviderIntegrationTests, AHelperThatNeverBecomesHealthyTimesOutAndIsStopped) {
    FakeRuntimeOptions options;
    options.neverHealthy = true;
    installHelper(options);
    // Long enough for the helper to be up and serving under a loaded parallel test run.
    const auto provider = this->provider(2, 5);
    const auto before = std::chrono::steady_clock::now();
    const auto error = thrownError<ManagedRuntimeError>([&] { provider->start({}); });
    // The start waits out the whole two-second startup timeout before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2s);
    const auto helperView = dump();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ManagedRuntimeError::Case::healthCheckTimedOut);
    // The error names the full health URL with the allocated port, and the configured timeout.
    EXPECT_EQ(error->endpoint(), "http://127.0.0.1:" + helperView.environment.at("PORT") + "/health");
    EXPECT_EQ(error->timeout(), 2.0);

    // On timeout the helper is sent SIGTERM and waited for: it is gone, and the line it prints
    // while stopping was logged.
    EXPECT_FALSE(processExists(helperView.processIdentifier));
    EXPECT_TRUE(find(provider->retainedLogSnapshot(), "fake-runtime: stopping"));
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::stopped);
}

TEST_F(ManagedProcessRuntimeProviderIntegrationTests, StopSendsSIGTERMAndWaitsButNeverKills) {
    FakeRuntimeOptions options;
    options.ignoreSIGTERM = true;
    installHelper(options);
    const auto provider = this->provider(10, 0.3);
    provider->start({});
    const auto helperView = dump();

    const auto before = std::chrono::steady_clock::now();
    // The helper ignores SIGTERM, so stop waits the 0.3 s shutdown timeout and then throws
    // stopTimedOut with the process identifier, without sending SIGKILL.
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider->stop({}); }),
              ManagedRuntimeError::stopTimedOut(helperView.processIdentifier, 0.3));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    EXPECT_TRUE(processExists(helperView.processIdentifier));
    // A helper that outlived the stop is still owned and still answers health, so the phase stays
    // ready.
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::ready);

    // Once it is gone by other means the provider sees it and forgets it at the next stop.
    ::kill(helperView.processIdentifier, SIGKILL);
    // Polls health for up to five seconds until it notices the exit; the following stop then finds
    // nothing to stop.
    for (int round = 0; round < 500 && provider->health({}).phase != RuntimePhase::stopped; ++round) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::stopped);
    EXPECT_NO_THROW(provider->stop({}));
}

TEST_F(ManagedProcessRuntimeProviderIntegrationTests, OutputLinesAreLoggedByStreamAcrossLaunches) {
    FakeRuntimeOptions options;
    options.standardOutputLines = {"out one", "out two"};
    options.standardErrorLines = {"err one"};
    installHelper(options);
    const auto provider = this->provider(10, 5);
    const auto first = provider->start({});
    const auto firstPort = dump().environment.at("PORT");

    // The helper prints its lines right after it listens: wait for them.
    for (int round = 0; round < 500 && !find(provider->retainedLogSnapshot(), "err one"); ++round) {
        std::this_thread::sleep_for(10ms);
    }
    const auto events = provider->retainedLogSnapshot();
    for (const auto& [message, level] :
         {std::pair{"fake-runtime: listening on 127.0.0.1:" + firstPort, RuntimeLogLevel::info},
          std::pair{std::string("out one"), RuntimeLogLevel::info},
          std::pair{std::string("out two"), RuntimeLogLevel::info},
          std::pair{std::string("err one"), RuntimeLogLevel::error}}) {
        const auto event = find(events, message);
        ASSERT_TRUE(event) << message;
        EXPECT_EQ(event->level, level) << message;
    }
    // Cursors are decimal strings numbered from 1 with no gaps across all retained events.
    for (std::size_t index = 0; index < events.size(); ++index) {
        EXPECT_EQ(events[index].cursor.value, std::to_string(index + 1));
    }

    // A stream from the last cursor gets nothing old, then what the stop makes the helper print.
    const auto stream = provider->logs(events.back().cursor);
    provider->stop({});
    std::stop_source timeout;
    // Bounds the blocking next: it cancels the wait after about ten seconds, and ends early when
    // the jthread is destroyed, since that requests a stop on its token.
    std::jthread watchdog([&timeout](std::stop_token cancelled) {
        for (int round = 0; round < 1000 && !cancelled.stop_requested(); ++round) std::this_thread::sleep_for(10ms);
        timeout.request_stop();
    });
    const auto live = stream->next(timeout.get_token());
    ASSERT_TRUE(live);
    EXPECT_EQ(live->message, "fake-runtime: stopping");
    // Numbering continues from the snapshot: the stopping line takes the next number.
    EXPECT_EQ(live->cursor.value, std::to_string(events.size() + 1));
    // The helper's exit does not end the stream.
    EXPECT_FALSE(stream->ended());

    // A new launch: new port and token, the numbering goes on and the old lines stay.
    const auto second = provider->start({});
    const auto secondPort = dump().environment.at("PORT");
    // The real allocator reserves a different port for the second launch, and a new authorization
    // is drawn.
    EXPECT_NE(secondPort, firstPort);
    EXPECT_NE(second.authorization, first.authorization);
    provider->stop({});
    const auto after = provider->retainedLogSnapshot();
    const auto relaunched = find(after, "fake-runtime: listening on 127.0.0.1:" + secondPort);
    ASSERT_TRUE(relaunched);
    // Numbering continues across launches, and lines from the first launch are still retained.
    EXPECT_GT(std::stoll(relaunched->cursor.value), std::stoll(live->cursor.value));
    EXPECT_TRUE(find(after, "fake-runtime: listening on 127.0.0.1:" + firstPort));
}

}  // namespace
