// The stand-in `container` tool and the stand-in runtime, driven the way the container road
// drives them: a launch plan's command through the default runner, then health over loopback.

#include <gtest/gtest.h>

#include "LoopbackSockets.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ContainerTestConfiguration.hpp"
#include "Eventually.hpp"
#include "FakeRuntime.hpp"
#include "Runtime/Container/AppleContainerCommandRunner.hpp"
#include "Runtime/Container/AppleContainerLaunchPlan.hpp"
#include "StandInContainer.hpp"
#include "Support/Subprocess.hpp"
#include "TemporaryDirectory.hpp"

using nz::AppleContainerCommand;
using nz::AppleContainerCommandResult;
using nz::AppleContainerCommandRunner;
using nz::AppleContainerLaunchPlan;
using nz::test::FakeRuntimeDump;
using nz::test::FakeRuntimeOptions;
using nz::test::freeLoopbackPort;
using nz::test::StandInContainer;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

const std::string imageTag = "nuvra-code-runtime:install-test";
const std::string imageDigest = "sha256:" + nz::test::sampleDigestHex;
const std::string token = "Q2hvb3NlIGEgdG9rZW4gb2YgZm9ydHktdGhyZWUgY2g";  // 43 characters

// Status of GET /health, or -1 when nothing answers.
int healthStatus(std::uint16_t port, const std::optional<std::string>& bearer) {
    // One-second connect and read timeouts let a stopped runtime give -1 quickly instead of
    // stalling the test.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(1, 0);
    httplib::Headers headers;
    // With no bearer, no Authorization header is sent at all; the tests expect 401 for that case.
    if (bearer) headers.emplace("Authorization", "Bearer " + *bearer);
    const auto response = client.Get("/health", headers);
    // A null response means no connection or no answer, reported as -1.
    return response ? response->status : -1;
}

// Polls every 20 ms until the expected status arrives or the limit (10 s by default) passes. It
// returns the last status seen, so a failed expectation shows what did answer, or -1 if nothing
// ever did.
int waitForHealth(std::uint16_t port, const std::string& bearer, int expected, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        status = healthStatus(port, bearer);
        if (status == expected) break;
        std::this_thread::sleep_for(20ms);
    }
    return status;
}

using nz::test::eventually;

// A stand-in tool with the runtime image installed and the runtime's host directories.
class StandInFixture : public ::testing::Test {
protected:
    // Creates the host directories that the configuration and plan point into, and installs the
    // image so a run can find it. `plan()` later writes its token files into
    // Support/Runtime/State, which must exist first.
    StandInFixture() {
        for (const char* name :
             {"Workspace", "Support/Runtime/State", "Support/Runtime/CodexHome", "Support/Runtime/Work"}) {
            fs::create_directories(root / name);
        }
        tool.addImage(imageTag, imageDigest);
    }

    // Runs any tool subcommand through the same foundation runner that launches use, with the
    // tool's own command environment.
    AppleContainerCommandResult runTool(std::vector<std::string> arguments) const {
        return AppleContainerCommandRunner::foundation().run(
            AppleContainerCommand{tool.executableURL(), std::move(arguments), tool.commandEnvironment()}, {});
    }

    // Writes the one-time token file and builds the plan of one start.
    AppleContainerLaunchPlan plan(const std::string& name = "nuvra-code-0123456789abcdef01234567") {
        // Each call rebuilds the configuration under `root` and points the CLI at the tool. It
        // writes the token file (token plus newline) and an empty JSON credentials file. It then
        // picks fresh host and preview ports. `hostPort` and `previewPort` are only valid after
        // this runs.
        configuration = nz::test::validContainerConfiguration(root.path().string());
        configuration.containerCLIURL = tool.executableURL();
        const std::string tokenFile = "runtime-token-0123456789abcdef0123456789abcdef.txt";
        const std::string credentialFile = "runtime-credentials-0123456789abcdef0123456789abcdef.json";
        std::ofstream(root / "Support/Runtime/State" / tokenFile) << token << '\n';
        std::ofstream(root / "Support/Runtime/State" / credentialFile) << "{}";
        hostPort = freeLoopbackPort();
        previewPort = freeLoopbackPort();
        while (previewPort == hostPort) previewPort = freeLoopbackPort();
        // `ownershipToken` becomes the "nuvra-code-owner" label that the tests read back from the
        // container and from inspect output.
        return AppleContainerLaunchPlan::make({
            .configuration = configuration,
            .hostPort = hostPort,
            .previewHostPort = previewPort,
            .containerName = name,
            .ownershipToken = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b",
            .runtimeTokenFileName = tokenFile,
            .credentialFileName = credentialFile,
            .runtimeUserID = 1000,
            .runtimeGroupID = 1000,
            .commandBaseEnvironment = tool.commandEnvironment(),
        });
    }

    // The fixture owns the temporary root, the tool and the last plan's configuration and ports;
    // tests read `hostPort` and `previewPort` after calling `plan()`.
    nz::test::TemporaryDirectory root{"nz-standin-root"};
    StandInContainer tool;
    nz::AppleContainerRuntimeConfiguration configuration;
    std::uint16_t hostPort = 0;
    std::uint16_t previewPort = 0;
};

}  // namespace

TEST_F(StandInFixture, RunHealthWithAndWithoutTokenThenStop) {
    const auto launch = plan();
    // A successful run exits 0 and prints the container name followed by a newline.
    const auto result = AppleContainerCommandRunner::foundation().run(launch.command, {});
    ASSERT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, launch.containerName + "\n");

    // Only the exact token gets 200; a missing header, the token with an extra character, or
    // another value all get 401. The container log is attached if health never comes up.
    EXPECT_EQ(waitForHealth(hostPort, token, 200), 200) << tool.containerLog(launch.containerName);
    EXPECT_EQ(healthStatus(hostPort, std::nullopt), 401);
    EXPECT_EQ(healthStatus(hostPort, token + "x"), 401);
    EXPECT_EQ(healthStatus(hostPort, "bearer-is-not-it"), 401);

    // The tool got exactly the plan's environment; the runtime the 17 variables, with the
    // published port, loopback host and host paths in place of the container's.
    const auto runs = tool.invocations("run");
    // Exactly one run was recorded, and its arguments and environment equal the plan's command
    // unchanged.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].arguments, launch.command.arguments);
    EXPECT_EQ(runs[0].environment, launch.command.environment);
    const auto container = tool.container(launch.containerName);
    ASSERT_TRUE(container.has_value());
    EXPECT_EQ(container->status, "running");
    EXPECT_EQ(container->labels.at("nuvra-code-owner"), launch.ownershipToken);
    EXPECT_EQ(container->environment.size(), 17u);
    EXPECT_EQ(container->environment.at("PORT"), "4999");
    EXPECT_EQ(container->environment.at("HOST"), "0.0.0.0");
    EXPECT_EQ(container->runtimeEnvironment.at("PORT"), std::to_string(hostPort));
    EXPECT_EQ(container->runtimeEnvironment.at("HOST"), "127.0.0.1");
    EXPECT_EQ(container->runtimeEnvironment.at("PREVIEW_GATEWAY_PORT"), std::to_string(previewPort));
    EXPECT_EQ(container->runtimeEnvironment.at("NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE"),
              (root / "Support/Runtime/State/runtime-token-0123456789abcdef0123456789abcdef.txt").string());
    EXPECT_EQ(container->runtimeEnvironment.at("WORKSPACE"), (root / "Workspace").string());
    // Uses `count` rather than `at`, since `at` throws for a missing key; PATH must be absent from
    // the runtime environment.
    EXPECT_EQ(container->runtimeEnvironment.count("PATH"), 0u);

    // inspect and list show the identifier and the ownership label where the provider looks.
    const auto inspected = nlohmann::json::parse(runTool({"inspect", launch.containerName}).standardOutput);
    ASSERT_EQ(inspected.size(), 1u);
    EXPECT_EQ(inspected[0]["status"], "running");
    EXPECT_EQ(inspected[0]["configuration"]["id"], launch.containerName);
    EXPECT_EQ(inspected[0]["configuration"]["labels"]["nuvra-code-owner"], launch.ownershipToken);
    // With --all, the list includes the one container regardless of status.
    const auto listed = nlohmann::json::parse(runTool({"list", "--all", "--format", "json"}).standardOutput);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["configuration"]["id"], launch.containerName);

    // After stop: health no longer answers, no runtime process is left, and the container stays as
    // "stopped" with exit code 0 until `delete` removes it. Inspecting an unknown name prints an
    // empty array rather than failing.
    const auto stopped = runTool({"stop", "--time", "5", launch.containerName});
    EXPECT_EQ(stopped.status, 0) << stopped.standardError;
    EXPECT_EQ(healthStatus(hostPort, token), -1);
    EXPECT_TRUE(tool.runningRuntimeProcesses().empty());
    EXPECT_EQ(tool.container(launch.containerName)->status, "stopped");
    EXPECT_EQ(tool.container(launch.containerName)->exitCode, 0);
    EXPECT_EQ(runTool({"delete", launch.containerName}).status, 0);
    EXPECT_FALSE(tool.container(launch.containerName).has_value());
    EXPECT_EQ(runTool({"inspect", launch.containerName}).standardOutput, "[]\n");
}

// The three refusals are set up in order. First the image is removed; it is then re-added and a
// same-named container added; that container is force-deleted and the service stopped. Each
// refused run exits 1, and none leaves a runtime process behind.
TEST_F(StandInFixture, RunRefusesWhatTheToolWouldRefuse) {
    const auto launch = plan();
    // An unknown image, a taken name and a stopped service each fail the run.
    tool.removeImage(imageTag);
    EXPECT_EQ(AppleContainerCommandRunner::foundation().run(launch.command, {}).status, 1);
    tool.addImage(imageTag, imageDigest);
    tool.addContainer(launch.containerName);
    const auto taken = AppleContainerCommandRunner::foundation().run(launch.command, {});
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.standardError.find("already exists"), std::string::npos);
    EXPECT_EQ(runTool({"delete", "--force", launch.containerName}).status, 0);
    tool.setServiceRunning(false);
    EXPECT_EQ(AppleContainerCommandRunner::foundation().run(launch.command, {}).status, 1);
    EXPECT_TRUE(tool.runningRuntimeProcesses().empty());
}

// The runtime prints one line to each stream and exits with 3. The run itself still exits 0, since
// the container starts before the runtime ends.
TEST_F(StandInFixture, RuntimeThatExitsEarlyIsStoppedWithItsOutputInTheLog) {
    FakeRuntimeOptions options;
    options.exitStatus = 3;
    options.standardOutputLines = {"starting"};
    options.standardErrorLines = {"fatal: cannot open the workspace"};
    tool.setRuntimeArguments(options.arguments());
    const auto launch = plan();
    ASSERT_EQ(AppleContainerCommandRunner::foundation().run(launch.command, {}).status, 0);
    // The monitor records the exit code a moment after the process is gone.
    ASSERT_TRUE(eventually([&] {
        const auto container = tool.container(launch.containerName);
        return container->status == "stopped" && container->exitCode.has_value();
    }));
    EXPECT_EQ(tool.container(launch.containerName)->exitCode, 3);
    // `logs -n N` gives the last N lines, with standard output and standard error merged in write
    // order; -n 1 returns only the error line.
    const auto logs = runTool({"logs", "-n", "20", launch.containerName});
    EXPECT_EQ(logs.status, 0);
    EXPECT_EQ(logs.standardOutput, "starting\nfatal: cannot open the workspace\n");
    EXPECT_EQ(runTool({"logs", "-n", "1", launch.containerName}).standardOutput, "fatal: cannot open the workspace\n");
    EXPECT_EQ(nlohmann::json::parse(runTool({"inspect", launch.containerName}).standardOutput)[0]["status"], "stopped");
}

TEST_F(StandInFixture, StopEndsARuntimeThatIgnoresTermination) {
    FakeRuntimeOptions options;
    options.ignoreSIGTERM = true;
    tool.setRuntimeArguments(options.arguments());
    const auto launch = plan();
    ASSERT_EQ(AppleContainerCommandRunner::foundation().run(launch.command, {}).status, 0);
    ASSERT_EQ(waitForHealth(hostPort, token, 200), 200);
    // Deleting a running container without --force fails with status 1.
    EXPECT_EQ(runTool({"delete", launch.containerName}).status, 1);  // running: needs --force
    const auto started = std::chrono::steady_clock::now();
    // The runtime ignores SIGTERM, so stop returns only after its one-second grace ends and the
    // process is ended another way. The 900 ms bound leaves some slack in the timing.
    const auto stopped = runTool({"stop", "--time", "1", launch.containerName});
    EXPECT_EQ(stopped.status, 0) << stopped.standardError;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_TRUE(tool.runningRuntimeProcesses().empty());
    EXPECT_EQ(healthStatus(hostPort, token), -1);
}

TEST_F(StandInFixture, ScriptsVersionsServiceAndImages) {
    // Version report: both entries while the service runs, in either shape.
    auto versions = nlohmann::json::parse(runTool({"system", "version", "--format", "json"}).standardOutput);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0]["appName"], "container");
    EXPECT_EQ(versions[0]["version"], "1.3.0");
    EXPECT_EQ(versions[1]["appName"], "container-apiserver");
    tool.setVersionReportShape(StandInContainer::VersionReportShape::envelope);
    tool.setToolVersion("1.1.0");
    versions = nlohmann::json::parse(runTool({"system", "version", "--format", "json"}).standardOutput);
    EXPECT_EQ(versions["items"][0]["version"], "1.1.0");

    // A stopped service: status fails, no API server entry, commands fail until a start.
    tool.setServiceRunning(false);
    // With the service stopped, status exits 1, the version report drops to the tool's own entry,
    // and image commands fail until `system start` succeeds.
    EXPECT_EQ(runTool({"system", "status", "--format", "json"}).status, 1);
    EXPECT_EQ(nlohmann::json::parse(runTool({"system", "version", "--format", "json"}).standardOutput)["items"].size(),
              1u);
    EXPECT_EQ(runTool({"image", "inspect", imageTag}).status, 1);
    EXPECT_EQ(runTool({"system", "start", "--enable-kernel-install", "--timeout", "60"}).status, 0);
    EXPECT_TRUE(tool.serviceRunning());
    EXPECT_EQ(runTool({"system", "status", "--format", "json"}).status, 0);

    // Scripted answers come first, in order, then the always-answer, then the emulation.
    tool.scriptNext("image inspect", StandInContainer::Response::failure(1, "Error: busy\n"));
    tool.scriptNext("image inspect", StandInContainer::Response::success("[]"));
    tool.scriptAlways("list", StandInContainer::Response::success("not json"));
    EXPECT_EQ(runTool({"image", "inspect", imageTag}), (AppleContainerCommandResult{1, "", "Error: busy\n"}));
    EXPECT_EQ(runTool({"image", "inspect", imageTag}), (AppleContainerCommandResult{0, "[]", ""}));
    const auto inspected = nlohmann::json::parse(runTool({"image", "inspect", imageTag}).standardOutput);
    EXPECT_EQ(inspected[0]["configuration"]["descriptor"]["digest"], imageDigest);
    EXPECT_EQ(runTool({"list", "--all", "--format", "json"}).standardOutput, "not json");
    tool.scriptNext("system status", StandInContainer::Response::delayed(0.3));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runTool({"system", "status", "--format", "json"}).status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    // Build and delete.
    nz::test::TemporaryDirectory context;
    fs::create_directories(context / "desktop/Runtime");
    std::ofstream(context / "desktop/Runtime/Containerfile") << "FROM scratch\n";
    // A build with an existing Containerfile registers the tag with a "sha256:" digest. A build
    // whose --file is missing exits 1.
    EXPECT_EQ(runTool({"build", "--file", (context / "desktop/Runtime/Containerfile").string(), "--tag", "t:1",
                       "--platform", "linux/arm64", "--progress", "plain", context.path().string()})
                  .status,
              0);
    tool.setBuildDigest(imageDigest);
    EXPECT_EQ(
        runTool({"build", "--file", (context / "missing").string(), "--tag", "t:2", context.path().string()}).status,
        1);
    EXPECT_EQ(tool.images().count("t:1"), 1u);
    EXPECT_TRUE(tool.images().at("t:1").starts_with("sha256:"));
    // Force-deleting a tag that is already gone still exits 0, while a plain delete of a missing
    // image exits 1.
    EXPECT_EQ(runTool({"image", "delete", "--force", "t:1"}).status, 0);
    EXPECT_EQ(runTool({"image", "delete", "--force", "t:1"}).status, 0);
    EXPECT_EQ(runTool({"image", "delete", "t:1"}).status, 1);
    EXPECT_EQ(tool.images().count("t:1"), 0u);

    // Every invocation is recorded with its environment.
    const auto recorded = tool.invocations();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.front().command, "system version");
    EXPECT_EQ(recorded.front().environment, tool.commandEnvironment());
}

TEST_F(StandInFixture, LeftoverContainersAreListedStoppedAndDeleted) {
    // Containers added without a status show up in a plain list, while the one added as "stopped"
    // appears only with --all; the list without --all returns one entry.
    tool.addContainer("nuvra-code-leftover", {{"nuvra-code-owner", "old"}});
    tool.addContainer("someone-else", {}, "stopped");
    auto listed = nlohmann::json::parse(runTool({"list", "--all", "--format", "json"}).standardOutput);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(runTool({"list", "--format", "json"}).standardOutput).size(), 1u);
    EXPECT_EQ(runTool({"stop", "--time", "10", "nuvra-code-leftover"}).status, 0);
    EXPECT_EQ(tool.container("nuvra-code-leftover")->status, "stopped");
    EXPECT_EQ(runTool({"delete", "--force", "nuvra-code-leftover"}).status, 0);
    // Unlike image deletion, force-deleting a container that no longer exists exits 1, and so does
    // asking for its logs.
    EXPECT_EQ(runTool({"delete", "--force", "nuvra-code-leftover"}).status, 1);
    EXPECT_EQ(runTool({"logs", "-n", "20", "nuvra-code-leftover"}).status, 1);
    EXPECT_EQ(tool.containers().size(), 1u);
}

// Launches the runtime directly, with the token passed on standard input. The dump file then shows
// what it read, where the token came from, its environment and its process ID, all matched against
// the launch.
TEST(FakeRuntimeIntegrationTests, HelperContractTokenOnStandardInput) {
    nz::test::TemporaryDirectory directory;
    const auto port = freeLoopbackPort();
    FakeRuntimeOptions options;
    options.dumpFile = directory / "dump.json";
    options.standardOutputLines = {"hello"};
    nz::Subprocess::Options launch;
    launch.executablePath = nz::test::fakeRuntimePath().string();
    launch.arguments = options.arguments();
    launch.environment = {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}, {"CALVENOR_PARENT_PID", "1"}};
    launch.standardInput = nz::Subprocess::StandardInput::pipe;
    std::mutex mutex;
    std::string output;
    // Output callbacks and the final read of `output` use the same mutex.
    auto process = nz::Subprocess::launch(launch, [&](nz::Subprocess::Stream, std::string_view bytes) {
        std::lock_guard lock(mutex);
        output.append(bytes);
    });
    // Closing standard input after the token line ends the input, so that line is all the runtime
    // receives there.
    process->writeStandardInput(token + "\n");
    process->closeStandardInput();

    EXPECT_EQ(waitForHealth(port, token, 200), 200);
    EXPECT_EQ(healthStatus(port, std::nullopt), 401);
    const auto dump = FakeRuntimeDump::waitFor(directory / "dump.json");
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ(dump->standardInput, token + "\n");
    EXPECT_EQ(dump->tokenSource, "stdin");
    EXPECT_EQ(dump->environment, launch.environment);
    EXPECT_EQ(dump->processIdentifier, process->processIdentifier());

    httplib::Client client("127.0.0.1", port);
    // With the bearer, the root page contains the workspace message handler name and an
    // ">authorized<" marker.
    const auto page = client.Get("/", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("window.webkit.messageHandlers.nuvraZiroWorkspace"), std::string::npos);
    EXPECT_NE(page->body.find(">authorized<"), std::string::npos);

    // After `terminate`, the runtime exits with status 0 within 10 s. Its output starts with the
    // listening line for the chosen port and then the scripted "hello".
    EXPECT_TRUE(process->terminate());
    const auto termination = process->waitUntilExit(10s);
    ASSERT_TRUE(termination.has_value());
    EXPECT_EQ(termination->status, 0);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(output.starts_with("fake-runtime: listening on 127.0.0.1:" + std::to_string(port) + "\nhello\n"))
        << output;
}

// Without a standard-input pipe or other token source, the runtime exits with status 2 and says
// "no bearer token" on standard error.
TEST(FakeRuntimeIntegrationTests, WithoutATokenItRefusesToStart) {
    nz::Subprocess::Options launch;
    launch.executablePath = nz::test::fakeRuntimePath().string();
    launch.environment = {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(freeLoopbackPort())}};
    const auto output = nz::Subprocess::run(launch);
    EXPECT_EQ(output.termination.status, 2);
    EXPECT_NE(output.standardError.find("no bearer token"), std::string::npos);
}
