// The provider against the stand-in `container` tool and the stand-in runtime: real processes,
// real loopback ports, real one-time files.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Eventually.hpp"
#include "StandInProvider.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;
using Error = AppleContainerRuntimeError;
using test::StandInContainer;
using test::StandInProvider;

int healthStatus(const URL& endpoint, const std::string& token) {
    httplib::Client client("127.0.0.1", endpoint.port().value_or(0));
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(1, 0);
    const auto response = client.Get("/health", {{"Authorization", "Bearer " + token}});
    return response ? response->status : -1;
}

// Calls next() until it yields an empty value and keeps every event in arrival order, so callers
// can compare cursors and messages by position.
std::vector<RuntimeLogEvent> drain(const std::shared_ptr<EventStream<RuntimeLogEvent>>& stream) {
    std::vector<RuntimeLogEvent> events;
    while (auto event = stream->next()) events.push_back(*event);
    return events;
}

class AppleContainerRuntimeProviderStandIn : public ::testing::Test {
protected:
    // No bearer token or GitHub token in any invocation's arguments or environment.
    void expectNoSecretsPassedToTheTool(const std::vector<std::string>& secrets) const {
        // Arguments and environment entries are searched together, the entries joined as
        // key=value, so a secret in either a value or a name is caught.
        for (const auto& invocation : setup.tool.invocations()) {
            std::vector<std::string> texts = invocation.arguments;
            for (const auto& [key, value] : invocation.environment) texts.push_back(key + "=" + value);
            for (const auto& text : texts) {
                for (const auto& secret : secrets) {
                    // A substring search, so a secret embedded inside a longer argument also
                    // fails; the message names the command and the offending text.
                    EXPECT_EQ(text.find(secret), std::string::npos) << invocation.command << ": " << text;
                }
            }
        }
    }

    // What every failed start leaves behind: nothing of its own.
    // The runtimes first: a port is free only once the process that held it is gone.
    void expectNothingLeftBehind() const {
        // One-time files must be gone whether or not a runtime was ever launched.
        EXPECT_TRUE(setup.stateFiles().empty()) << "one-time files remain";
        EXPECT_TRUE(runtimesGone()) << "a stand-in runtime is still running";
        // Runs only after runtimesGone has waited, because a port still held by an exiting process
        // would make canBind false.
        for (const auto port : setup.reservedPorts()) EXPECT_TRUE(StandInProvider::canBind(port)) << port;
    }

    bool runtimesGone() const {
        return test::eventually([&] { return setup.liveRuntimeProcesses().empty(); }, std::chrono::seconds(30));
    }

    StandInProvider setup;
};

// The steps run in order on one provider: the reuse check counts "run" invocations made since the
// first start, and stop must come last because the later checks expect a closed port and no
// process.
TEST_F(AppleContainerRuntimeProviderStandIn, StartHealthReuseLogsAndStop) {
    setup.makeProvider();
    const auto started = setup.start();
    ASSERT_TRUE(started.authorization);
    ASSERT_TRUE(started.previewGatewayPort);
    const std::string token = started.authorization->token();
    // Checked right after start, so the files must already be removed by the time start returns.
    EXPECT_TRUE(setup.stateFiles().empty()) << "the one-time files are gone once the runtime answered";
    EXPECT_EQ(healthStatus(started.endpoint, token), 200);
    // A token other than the issued one must be refused with 401 rather than ignored.
    EXPECT_EQ(healthStatus(started.endpoint, std::string(43, 'A')), 401);

    // The runtime read its token and the credentials from the one-time files.
    const auto dump = test::FakeRuntimeDump::waitFor(setup.runtimeDump);
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->tokenSource, "file");
    EXPECT_EQ(dump->token, token);
    // Compared byte for byte, including the escaped slash, so the provider must pass the
    // credentials JSON through unchanged.
    EXPECT_EQ(dump->credentials, R"({"GITHUB_TOKEN":"ghp_StandInGitHubToken\/abcdefghijklmnopqrstuvwxyz"})");

    const auto health = setup.health();
    EXPECT_EQ(health.phase, RuntimePhase::ready);
    EXPECT_EQ(health.endpoint, started.endpoint);
    EXPECT_EQ(health.authorization, started.authorization);
    EXPECT_EQ(health.previewGatewayPort, started.previewGatewayPort);

    // A second start while the first container is healthy must return the same endpoint, token and
    // gateway port, and must not invoke "run" again.
    const auto again = setup.start();
    EXPECT_EQ(setup.tool.invocations("run").size(), 1u) << "the healthy container is reused";
    EXPECT_EQ(again.endpoint, started.endpoint);
    EXPECT_EQ(again.authorization, started.authorization);
    EXPECT_EQ(again.previewGatewayPort, started.previewGatewayPort);

    // A nullopt cursor reads the log from its first event.
    const auto events = drain(setup.provider->logs(std::nullopt));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const RuntimeLogEvent& event) {
        return event.message.starts_with("fake-runtime: listening on");
    }));
    const auto name = setup.provider->ownedContainer()->name;
    // Cursors take the form apple-container:<name>:<index>, so for a container named nuvra-code-x
    // the first event carries apple-container:nuvra-code-x:0.
    EXPECT_EQ(events.front().cursor.value, "apple-container:" + name + ":0");
    // Resuming from a cursor returns only events after it, so the last cursor yields nothing.
    EXPECT_TRUE(drain(setup.provider->logs(events.back().cursor)).empty());
    if (events.size() > 1) {
        // With n events, resuming from the first cursor yields n-1 events beginning with the
        // second; the check is skipped when only one event exists.
        const auto resumed = drain(setup.provider->logs(events.front().cursor));
        ASSERT_EQ(resumed.size(), events.size() - 1);
        EXPECT_EQ(resumed.front().message, events[1].message);
    }

    // The checks below see a running runtime while it runs.
    EXPECT_FALSE(StandInProvider::canBind(started.endpoint.port().value()));
    EXPECT_EQ(setup.liveRuntimeProcesses().size(), 1u);

    setup.stop();
    EXPECT_FALSE(setup.tool.container(name)) << "stopped and deleted";
    EXPECT_EQ(setup.health().phase, RuntimePhase::stopped);
    // -1 means no HTTP response at all, not merely a rejected request.
    EXPECT_EQ(healthStatus(started.endpoint, token), -1);
    // Waits for the process to exit before the port checks below, which would otherwise race it.
    EXPECT_TRUE(runtimesGone());
    EXPECT_TRUE(StandInProvider::canBind(started.endpoint.port().value()));
    EXPECT_TRUE(StandInProvider::canBind(*started.previewGatewayPort));
    expectNoSecretsPassedToTheTool({token, StandInProvider::gitHubToken});
}

TEST_F(AppleContainerRuntimeProviderStandIn, AStoppedServiceIsStartedFirst) {
    setup.tool.setServiceRunning(false);
    // The expected "--timeout 5" below shows that 5.5 seconds is passed to the tool truncated to
    // whole seconds.
    setup.configuration.startupTimeout = 5.5;
    setup.makeProvider();
    setup.start();
    const auto starts = setup.tool.invocations("system start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].arguments,
              (std::vector<std::string>{"system", "start", "--enable-kernel-install", "--timeout", "5"}));
    EXPECT_TRUE(setup.tool.serviceRunning());
}

TEST_F(AppleContainerRuntimeProviderStandIn, LeftoverRuntimeContainersAreRemovedOthersKept) {
    // A running nuvra-code-prefixed container labelled with another owner, a stopped prefixed one
    // without labels, and an unrelated name; both prefixed ones must be removed and the unrelated
    // one kept.
    setup.tool.addContainer("nuvra-code-leftover000000000000000000", {{"nuvra-code-owner", "an-earlier-run"}});
    setup.tool.addContainer("nuvra-code-stopped", {}, "stopped");
    setup.tool.addContainer("someone-elses-container");
    setup.makeProvider();
    setup.start();
    EXPECT_FALSE(setup.tool.container("nuvra-code-leftover000000000000000000"));
    EXPECT_FALSE(setup.tool.container("nuvra-code-stopped"));
    EXPECT_TRUE(setup.tool.container("someone-elses-container"));
    const auto stops = setup.tool.invocations("stop");
    // Two stops and two deletes are expected; the first stop targets the labelled leftover with
    // "--time 2".
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].arguments,
              (std::vector<std::string>{"stop", "--time", "2", "nuvra-code-leftover000000000000000000"}));
    EXPECT_EQ(setup.tool.invocations("delete").size(), 2u);
}

TEST_F(AppleContainerRuntimeProviderStandIn, FailedStartsLeaveNothingBehind) {
    // A 1000-character line used to show how much runtime output the timeout error keeps.
    const std::string longLine(1000, 'w');
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void(const Error&)> check;
    };
    // Each case arranges a single fault on the shared setup, names the exact error start must
    // throw, and then goes through the same leftover checks in the loop below.
    const std::vector<Case> cases{
        {"tool missing",
         [&] { setup.configuration.containerCLIURL = URL::fileURL((setup.root / "no" / "container").string()); },
         [&](const Error& error) {
             EXPECT_EQ(error, Error::containerCLIMissing((setup.root / "no" / "container").string()));
         }},
        {"tool not executable",
         [&] {
             const auto copy = setup.root / "container-copy";
             // The copy holds only a shebang and has owner read and write but no execute bit, so
             // it exists yet cannot be run.
             std::ofstream(copy) << "#!/bin/sh\n";
             fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
             setup.configuration.containerCLIURL = URL::fileURL(copy.string());
         },
         [&](const Error& error) {
             EXPECT_EQ(error, Error::containerCLINotExecutable((setup.root / "container-copy").string()));
         }},
        {"tool too old", [&] { setup.tool.setToolVersion("1.1.4"); },
         [](const Error& error) { EXPECT_EQ(error, Error::unsupportedVersion("1.1.4", ">=1.2.0, <2.0.0")); }},
        {"service cannot be started",
         [&] {
             setup.tool.setServiceRunning(false);
             // Every "system start" fails with status 1; the expected error carries the standard
             // error text with its trailing newline dropped.
             setup.tool.scriptAlways("system start", StandInContainer::Response::failure(1, "kernel not installed\n"));
         },
         [](const Error& error) { EXPECT_EQ(error, Error::serviceStopped("kernel not installed")); }},
        {"image no longer matches its pin",
         [&] { setup.tool.addImage(StandInProvider::imageTag, "sha256:" + std::string(64, 'f')); },
         [](const Error& error) {
             EXPECT_EQ(error, Error::containerLaunchFailed("Installed image " + StandInProvider::imageTag +
                                                           " no longer matches the verified digest."));
         }},
        {"image missing", [&] { setup.tool.removeImage(StandInProvider::imageTag); },
         [](const Error& error) { EXPECT_EQ(error.errorCase(), Error::Case::containerLaunchFailed); }},
        {"run refused",
         [&] { setup.tool.scriptAlways("run", StandInContainer::Response::failure(125, "cannot publish port\n")); },
         [](const Error& error) { EXPECT_EQ(error, Error::containerLaunchFailed("cannot publish port")); }},
        {"runtime exits at once",
         [&] {
             // The runtime exits with status 4 after writing this line, and the error must carry
             // the line.
             setup.runtimeOptions.exitStatus = 4;
             setup.runtimeOptions.standardErrorLines = {"fatal: workspace is not readable"};
         },
         [](const Error& error) {
             EXPECT_EQ(error, Error::runtimeStoppedBeforeHealthy("fatal: workspace is not readable"));
         }},
        {"runtime never healthy",
         [&] {
             setup.configuration.startupTimeout = 0.6;
             setup.runtimeOptions.neverHealthy = true;
             // The expected detail is 400 'w' characters, so the output kept in the error is
             // shortened to 400 characters and "first" does not appear in it.
             setup.runtimeOptions.standardOutputLines = {"first", longLine};
         },
         [&](const Error& error) {
             // Rebuilds the health URL from the run's --publish value; stays empty if "run" was
             // never invoked.
             const auto endpoint = setup.tool.invocations("run").empty() ? std::string() : [&] {
                 const auto arguments = setup.tool.invocations("run").front().arguments;
                 const auto publish = std::find(arguments.begin(), arguments.end(), "--publish");
                 const std::string mapping = *(publish + 1);
                 return "http://127.0.0.1:" + mapping.substr(10, mapping.rfind(':') - 10) + "/health";
             }();
             EXPECT_EQ(error, Error::healthCheckTimedOut(endpoint, 0.6, std::string(400, 'w')));
         }},
        {"runtime ignores the stop",
         [&] {
             setup.configuration.startupTimeout = 0.4;
             setup.configuration.shutdownTimeout = 0.3;
             setup.runtimeOptions.neverHealthy = true;
             // The runtime ignores SIGTERM and the shutdown timeout is 0.3 seconds, yet the
             // leftover checks still require the process gone after the timeout error.
             setup.runtimeOptions.ignoreSIGTERM = true;
         },
         [](const Error& error) { EXPECT_EQ(error.errorCase(), Error::Case::healthCheckTimedOut); }},
    };
    // Counts cases whose runtime got far enough to write its dump; at least two must, so the
    // token-leak checks cover a real token.
    int runtimesStarted = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        // Every case mutates the same setup, so configuration, scripts, invocations, service
        // state, a supported version 1.3.0 and the pinned image are restored before arranging the
        // next one.
        setup.runtimeOptions = {};
        setup.configuration.containerCLIURL = setup.tool.executableURL();
        setup.configuration.startupTimeout = 10;
        setup.configuration.shutdownTimeout = 2;
        setup.tool.clearScripts();
        setup.tool.clearInvocations();
        setup.tool.setServiceRunning(true);
        setup.tool.setToolVersion("1.3.0");
        setup.tool.addImage(StandInProvider::imageTag, StandInProvider::imageDigest);
        // Removes an earlier case's dump so it is neither counted nor mistaken for this case's
        // token.
        fs::remove(setup.runtimeDump);
        testCase.arrange();
        // Built after arrange so the changed configuration takes effect.
        setup.makeProvider();
        std::string description;
        try {
            setup.start();
            ADD_FAILURE() << "started";
        } catch (const Error& error) {
            testCase.check(error);
            // Stays empty when start did not throw; the secret search below then trivially passes.
            description = error.description();
        }
        expectNothingLeftBehind();
        // A failed start must not leave the provider believing it owns a container.
        EXPECT_EQ(setup.provider->ownedContainer(), std::nullopt);
        // The bearer token is known here only when a runtime got as far as reading it.
        std::vector<std::string> secrets{StandInProvider::gitHubToken};
        if (const auto dump = test::FakeRuntimeDump::read(setup.runtimeDump)) {
            secrets.push_back(dump->token);
            ++runtimesStarted;
        }
        // No secret may appear in the error description.
        for (const auto& secret : secrets) EXPECT_EQ(description.find(secret), std::string::npos);
        expectNoSecretsPassedToTheTool(secrets);
        for (const auto& container : setup.tool.containers()) {
            EXPECT_FALSE(container.name.starts_with("nuvra-code-")) << container.name << " was left";
        }
    }
    EXPECT_GE(runtimesStarted, 2);
}

TEST_F(AppleContainerRuntimeProviderStandIn, AContainerThatIsNoLongerOursIsRefused) {
    setup.makeProvider();
    const auto started = setup.start();
    const auto name = setup.provider->ownedContainer()->name;

    // Replaced outside the application by a container of the same name with another label.
    setup.tool.killRuntimes();
    const auto deleted = AppleContainerCommandRunner::foundation().run(
        AppleContainerCommand{setup.tool.executableURL(), {"delete", "--force", name}, setup.tool.commandEnvironment()},
        {});
    ASSERT_EQ(deleted.status, 0);
    setup.tool.addContainer(name, {{"nuvra-code-owner", "another-session"}});
    // Cleared so the check below sees only invocations made by the refused operations.
    setup.tool.clearInvocations();

    // Start, health and stop each must throw the ownership mismatch without the bearer token in
    // its description.
    for (const auto& operation :
         std::vector<std::function<void()>>{[&] { setup.start(); }, [&] { setup.health(); }, [&] { setup.stop(); }}) {
        try {
            operation();
            ADD_FAILURE() << "acted on a container that is not ours";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::containerOwnershipMismatch(name));
            EXPECT_EQ(error.description().find(started.authorization->token()), std::string::npos);
        }
    }
    // Only "inspect" may have been invoked, so nothing was stopped, deleted or run.
    for (const auto& invocation : setup.tool.invocations()) EXPECT_EQ(invocation.command, "inspect");
    EXPECT_TRUE(setup.tool.container(name)) << "nothing is done to it";
    // The provider still records the container as its own after refusing it.
    EXPECT_TRUE(setup.provider->ownedContainer());
    try {
        drain(setup.provider->logs(std::nullopt));
        ADD_FAILURE() << "read the log of a container that is not ours";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::containerOwnershipMismatch(name));
    }
}

TEST_F(AppleContainerRuntimeProviderStandIn, PlantedLinksAreRefusedWithoutWritingThroughThem) {
    const auto victim = setup.root / "victim";
    std::ofstream(victim) << "keep";
    setup.owner->adopt(victim);

    // At the token file's path.
    setup.bootstrapIdentifierFactory = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    setup.owner->act([&] { fs::create_directories(setup.stateDirectory()); });
    const auto planted = setup.stateDirectory() / "runtime-token-0123456789abcdef0123456789abcdef.txt";
    fs::create_symlink(victim, planted);
    setup.owner->adopt(planted);
    setup.makeProvider();
    try {
        setup.start();
        ADD_FAILURE() << "started";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::invalidConfiguration("runtime bootstrap material could not be created"));
    }
    std::ifstream stream(victim);
    // The file behind the link must still read "keep", so nothing was written through the link.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}), "keep");
    EXPECT_TRUE(fs::is_symlink(planted));
    // Start must fail before invoking "run", and no runtime or reserved port may remain.
    EXPECT_TRUE(setup.tool.invocations("run").empty());
    EXPECT_TRUE(runtimesGone());
    for (const auto port : setup.reservedPorts()) EXPECT_TRUE(StandInProvider::canBind(port));
    // Removed so the second part starts without the planted token link.
    fs::remove(planted);

    // At a runtime directory.
    const auto elsewhere = setup.root / "Elsewhere";
    fs::create_directories(elsewhere);
    setup.owner->adopt(elsewhere);
    fs::remove_all(setup.support / "Work");
    // Work under support is replaced by a directory link to Elsewhere.
    fs::create_directory_symlink(elsewhere, setup.support / "Work");
    setup.owner->adopt(setup.support / "Work");
    setup.makeProvider();
    try {
        setup.start();
        ADD_FAILURE() << "started";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::invalidConfiguration("runtime directories are unsafe"));
    }
    // Elsewhere must stay empty, so nothing was created through the linked directory.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    expectNothingLeftBehind();
}

}  // namespace
}  // namespace nz
