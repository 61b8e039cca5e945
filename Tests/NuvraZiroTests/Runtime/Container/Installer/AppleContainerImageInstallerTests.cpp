/*
 * Unit tests of AppleContainerImageInstaller, driven by `ScriptedTool`, an in-process runner that
 * answers by command key and records each command, and by a ScriptedFileManager that reports the
 * tool path as an executable file. A full installation runs the version check, the status check
 * and an image inspection. Only when no image is found do a build and a second inspection follow.
 * Failures before the build run no later command, failures from the build on delete the tag, and a
 * successful result is kept so later calls run nothing. The `duringBuild` hook holds a build open
 * to show that callers share one installation and its error, and that removal waits for it.
 */
#include "Runtime/Container/Installer/AppleContainerImageInstaller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "DescribedErrorPrinting.hpp"
#include "Runtime/Container/Installer/AppleContainerImageInstallerError.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "ScriptedFileManager.hpp"
#include "TemporaryDirectory.hpp"
#include "TestPaths.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nz::AppleContainerCommand;
using nz::AppleContainerCommandResult;
using nz::AppleContainerCommandRunner;
using nz::AppleContainerHostPlatform;
using nz::AppleContainerImageInstaller;
using nz::AppleContainerImageInstallerError;
using nz::AppleContainerInstalledImage;
using nz::AppleContainerRuntimeError;
using nz::URL;
using Arguments = std::vector<std::string>;

namespace {

// The digest that inspection reports by default: "sha256:" followed by 64 lowercase hex
// characters.
const std::string digestA = "sha256:" + std::string(64, 'a');
const std::string toolPath = "/opt/tool/container";
// Array-form report with the tool at 1.2.0, the lowest supported version. The API server version
// is buried in text, so it must be found rather than parsed whole.
const std::string versionOutput =
    R"([{"appName":"container","version":"1.2.0","buildType":"release"},)"
    R"json({"appName":"container-apiserver","version":"container-apiserver version 1.2.0 (build 26.0)"}])json";

// Builds an inspect array with one record per digest, placed under
// configuration.descriptor.digest. A comma is added only once `json` holds more than the opening
// "[", so {digestA} gives one record and {digestA, digestA} two.
std::string inspectRecords(const std::vector<std::string>& digests) {
    std::string json = "[";
    for (const auto& digest : digests) {
        if (json.size() > 1) json += ",";
        json += R"({"name":"runtime","configuration":{"descriptor":{"digest":")" + digest +
                R"(","size":1},"platform":"linux/arm64"}})";
    }
    return json + "]";
}

// An in-process container tool: an image store of one tag, scripted answers, and a record of
// every command it was given.
class ScriptedTool {
public:
    // Public knobs that tests set before `install` runs, or from `duringBuild` while a build runs,
    // to shape each answer.
    std::string versionOutput = ::versionOutput;
    int versionStatus = 0;
    int serviceStatus = 0;
    bool imagePresent = false;
    std::string inspectOutput = inspectRecords({digestA});
    int inspectAfterBuildStatus = 0;
    int buildStatus = 0;
    int deleteStatus = 0;
    // A command whose key is listed here throws commandLaunchFailed, whose detail text must not
    // reach the installer's own error.
    std::set<std::string> unlaunchable;  // command keys ("system version", "build", ...)
    // Runs at the start of a build answer, before the mutex is taken, so it can block the building
    // thread while other threads still call `count` and `calls`.
    std::function<void()> duringBuild;

    // The runner captures `this`, so the ScriptedTool must outlive every installer built from it;
    // the stop token is ignored.
    AppleContainerCommandRunner runner() {
        return AppleContainerCommandRunner{
            [this](const AppleContainerCommand& command, std::stop_token) { return respond(command); }};
    }

    std::vector<Arguments> calls() const {
        std::lock_guard lock(mutex_);
        std::vector<Arguments> arguments;
        for (const auto& command : commands_) arguments.push_back(command.arguments);
        return arguments;
    }
    std::vector<AppleContainerCommand> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::size_t count(const std::string& key) const {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (const auto& command : commands_) total += keyOf(command.arguments) == key;
        return total;
    }

private:
    // The key is "build" for any build, and otherwise the first two arguments. For example,
    // {"image","inspect","t"} gives "image inspect"; a single argument is its own key, and no
    // arguments give "".
    static std::string keyOf(const Arguments& arguments) {
        if (arguments.empty()) return "";
        if (arguments[0] == "build" || arguments.size() < 2) return arguments[0];
        return arguments[0] + " " + arguments[1];
    }

    // Each command is recorded before the launch check, so a launch failure still counts as a call
    // in `calls` and `count`.
    AppleContainerCommandResult respond(const AppleContainerCommand& command) {
        const auto key = keyOf(command.arguments);
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(command);
        }
        if (unlaunchable.contains(key)) {
            throw AppleContainerRuntimeError::commandLaunchFailed("No such file or directory: secret-detail");
        }
        if (key == "system version") return {versionStatus, versionOutput, "version stderr"};
        if (key == "system status") return {serviceStatus, R"({"status":"running"})", "status stderr"};
        if (key == "image inspect") {
            std::lock_guard lock(mutex_);
            if (!imagePresent) return {1, "", "Error: image not found"};
            // Only after a successful build does inspection return `inspectAfterBuildStatus`,
            // which lets a test fail just the second inspection.
            return {built_ ? inspectAfterBuildStatus : 0, inspectOutput, ""};
        }
        if (key == "build") {
            if (duringBuild) duringBuild();
            std::lock_guard lock(mutex_);
            if (buildStatus != 0)
                return {buildStatus, "step 3/7 GITHUB_TOKEN=ghp_leaked", "error: build failed ghp_leaked"};
            imagePresent = true;
            built_ = true;
            return {0, "built", ""};
        }
        if (key == "image delete") {
            std::lock_guard lock(mutex_);
            // A successful delete empties the store, so the next inspection reports the image
            // missing.
            if (deleteStatus == 0) imagePresent = false;
            return {deleteStatus, "", deleteStatus ? "delete failed" : ""};
        }
        // Any other command answers 64, which no test expects.
        return {64, "", "unexpected command"};
    }

    mutable std::mutex mutex_;
    std::vector<AppleContainerCommand> commands_;
    bool built_ = false;
};

fs::path bundledContext() { return nz::test::bundleResourcesDirectory() / "ContainerRuntime"; }

// The tool path is registered as an executable file so the file checks pass. The environment
// includes GITHUB_TOKEN and a lowercase "path"; neither may reach a command, which receives only
// HOME and PATH.
struct Harness {
    Harness() { files.addFile(toolPath, true); }

    ScriptedTool tool;
    AppleContainerHostPlatform host{26, "arm64"};
    URL containerCLIURL = URL::fileURL(toolPath);
    URL buildContextURL = URL::fileURL(bundledContext().string(), true);
    nz::test::ScriptedFileManager files;
    std::map<std::string, std::string> environment{
        {"PATH", "/usr/bin:/bin"}, {"HOME", "/home/user"}, {"GITHUB_TOKEN", "ghp_secret"}, {"path", "lower"}};

    // Reads the harness fields at call time, so a test changes host, URLs or files before calling.
    // The default identifier matches the tag in `inspectCall` and `deleteCall`.
    std::shared_ptr<AppleContainerImageInstaller> installer(const std::string& identifier = "ctx-sha256-test") {
        return std::make_shared<AppleContainerImageInstaller>(
            containerCLIURL, buildContextURL, identifier,
            AppleContainerImageInstaller::Collaborators{.commandRunner = tool.runner(),
                                                        .fileManager = files.fileManager(),
                                                        .hostPlatform = host,
                                                        .commandBaseEnvironment = environment});
    }
};

// Returns the caught error of type `Error`, or `nullopt` when `install` succeeds. An exception of
// any other type escapes and fails the test.
template <typename Error>
std::optional<Error> installError(AppleContainerImageInstaller& installer) {
    try {
        installer.install();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

const Arguments versionCall = {"system", "version", "--format", "json"};
const Arguments statusCall = {"system", "status", "--format", "json"};
const Arguments inspectCall = {"image", "inspect", "nuvra-code-runtime:install-ctx-sha256-test"};
const Arguments deleteCall = {"image", "delete", "--force", "nuvra-code-runtime:install-ctx-sha256-test"};

}  // namespace

// The longest accepted identifier is 48 characters: the 27-character prefix plus 48 gives the
// 75-character tag. Anything longer, empty, upper-case, or containing "_", ".", ":", a space or
// non-ASCII bytes is refused. "v1-2-0-b57" shows that lowercase letters, digits and hyphens pass.
// The check happens in the constructor and runs no command.
TEST(AppleContainerImageInstallerTests, InstallationIdentifierRule) {
    Harness setup;
    const auto longest = std::string(48, 'a');
    EXPECT_EQ(setup.installer(longest)->localTag(), "nuvra-code-runtime:install-" + longest);
    EXPECT_EQ(setup.installer(longest)->localTag().size(), 75u);
    EXPECT_NO_THROW(setup.installer("v1-2-0-b57"));

    for (const std::string& identifier :
         {std::string(49, 'a'), std::string(), std::string("Ctx"), std::string("a_b"), std::string("a.b"),
          std::string("a:b"), std::string("a b"), std::string("caf\xc3\xa9")}) {
        SCOPED_TRACE(identifier);
        try {
            setup.installer(identifier);
            ADD_FAILURE() << "accepted";
        } catch (const AppleContainerImageInstallerError& error) {
            EXPECT_EQ(error, AppleContainerImageInstallerError::invalidInstallationIdentifier());
            EXPECT_EQ(error.description(), "The local runtime image installation identifier is invalid.");
        }
    }
    EXPECT_TRUE(setup.tool.calls().empty());
}

TEST(AppleContainerImageInstallerTests, TheSystemInstallerPassesOnlySafeVariables) {
    // The three-argument constructor applies the same identifier rule. Its command environment
    // keeps only the names listed in `safe`.
    EXPECT_THROW(AppleContainerImageInstaller(URL::fileURL(toolPath), URL::fileURL("/ctx", true), "Bad"),
                 AppleContainerImageInstallerError);
    const AppleContainerImageInstaller installer(URL::fileURL(toolPath), URL::fileURL("/ctx", true), "ok");
    const std::set<std::string> safe{"HOME", "LANG", "LC_ALL", "LC_CTYPE", "PATH", "TEMP", "TMP", "TMPDIR", "TZ"};
    for (const auto& [key, value] : installer.commandEnvironment()) EXPECT_TRUE(safe.contains(key)) << key;
}

TEST(AppleContainerImageInstallerTests, BuildsAMissingImageWithSanitisedCommands) {
    Harness setup;
    // A context path ending in "desktop/.." is normalised: the expected build arguments use the
    // plain bundled path.
    setup.buildContextURL = URL::fileURL(bundledContext().string() + "/desktop/..", true);
    const auto installer = setup.installer();
    EXPECT_EQ(installer->install(),
              (AppleContainerInstalledImage{"nuvra-code-runtime:install-ctx-sha256-test", digestA}));

    const auto context = bundledContext().string();
    const std::vector<Arguments> expected = {
        versionCall,
        statusCall,
        inspectCall,
        {"build", "--file", context + "/desktop/Runtime/Containerfile", "--tag",
         "nuvra-code-runtime:install-ctx-sha256-test", "--platform", "linux/arm64", "--progress", "plain", context},
        inspectCall,
    };
    EXPECT_EQ(setup.tool.calls(), expected);
    // From the harness environment, only HOME and PATH survive, dropping GITHUB_TOKEN and the
    // lowercase "path".
    const std::map<std::string, std::string> sanitised{{"HOME", "/home/user"}, {"PATH", "/usr/bin:/bin"}};
    for (const auto& command : setup.tool.commands()) {
        EXPECT_EQ(command.executableURL.path(), toolPath);
        EXPECT_EQ(command.environment, sanitised);
    }
    EXPECT_EQ(installer->install().immutableReference(), "nuvra-code-runtime:install-ctx-sha256-test@" + digestA);
}

TEST(AppleContainerImageInstallerTests, KeepsTheResultAndRetriesAfterAFailure) {
    Harness setup;
    setup.tool.serviceStatus = 1;
    const auto installer = setup.installer();
    // The stopped service throws before the build; nothing is kept from the failure.
    EXPECT_TRUE(installError<AppleContainerRuntimeError>(*installer));
    setup.tool.serviceStatus = 0;
    setup.tool.imagePresent = true;
    const auto image = installer->install();
    // The second `install` repeats the whole preflight because the failure left nothing kept, so
    // the version check has run twice.
    EXPECT_EQ(setup.tool.count("system version"), 2u);  // the failure kept nothing
    const auto calls = setup.tool.calls().size();

    // The kept result: no command, no file touched (a vanished context goes unnoticed).
    EXPECT_EQ(installer->install(), image);
    EXPECT_EQ(setup.tool.calls().size(), calls);
}

TEST(AppleContainerImageInstallerTests, ReusesAnImageFoundUnderTheTag) {
    Harness setup;
    setup.tool.imagePresent = true;
    EXPECT_EQ(setup.installer()->install().digest, digestA);
    // With the image found, three commands suffice: version, status and one inspection.
    EXPECT_EQ(setup.tool.calls(), (std::vector<Arguments>{versionCall, statusCall, inspectCall}));
}

// Each output fails the digest rule: exactly one record, with descriptor.digest a string made of
// "sha256:" and 64 lowercase ASCII hex characters. Since the image was found rather than built, no
// build or delete follows the refusal.
TEST(AppleContainerImageInstallerTests, UnusableMetadataOfAFoundImageIsNeitherRebuiltNorDeleted) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"two records", inspectRecords({digestA, digestA})},
        {"no record", "[]"},
        {"upper-case digest", inspectRecords({"sha256:" + std::string(64, 'A')})},
        {"other algorithm", inspectRecords({"sha512:" + std::string(64, 'a')})},
        {"short digest", inspectRecords({"sha256:" + std::string(63, 'a')})},
        {"name before the digest", inspectRecords({"runtime@sha256:" + std::string(64, 'a')})},
        {"full-width digit", inspectRecords({"sha256:" + std::string(63, 'a') + "\xef\xbc\x91"})},
        {"no descriptor", R"([{"configuration":{"digest":"x"}}])"},
        {"digest not a string", R"([{"configuration":{"descriptor":{"digest":1}}}])"},
        {"object instead of array", R"({"configuration":{"descriptor":{"digest":"x"}}})"},
        {"not JSON", "image runtime sha256:aaa"},
    };
    for (const auto& [name, output] : cases) {
        SCOPED_TRACE(name);
        Harness setup;
        setup.tool.imagePresent = true;
        setup.tool.inspectOutput = output;
        EXPECT_EQ(installError<AppleContainerImageInstallerError>(*setup.installer()),
                  AppleContainerImageInstallerError::invalidImageMetadata());
        EXPECT_EQ(setup.tool.calls(), (std::vector<Arguments>{versionCall, statusCall, inspectCall}));
    }
}

TEST(AppleContainerImageInstallerTests, AFailedBuildIsCleanedUpAndWithholdsItsOutput) {
    Harness setup;
    setup.tool.buildStatus = 2;
    const auto error = installError<AppleContainerImageInstallerError>(*setup.installer());
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, AppleContainerImageInstallerError::commandFailed("runtime image build", 2));
    EXPECT_EQ(error->description(),
              "Apple container runtime image build failed with status 2. Diagnostic output was withheld.");
    // The failed build is followed by a force-delete of the tag as the last command.
    EXPECT_EQ(setup.tool.calls().back(), deleteCall);
    EXPECT_EQ(setup.tool.count("build"), 1u);
}

// Only failures from a build that actually started delete the tag; a build that cannot launch
// leaves nothing to delete. When the clean-up itself cannot launch, the build's own error is still
// the one reported.
TEST(AppleContainerImageInstallerTests, FailuresAfterTheBuildDeleteTheImage) {
    struct Case {
        std::string name;
        std::function<void(ScriptedTool&)> script;
        AppleContainerImageInstallerError error;
        bool deleted;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"build cannot launch", [](ScriptedTool& t) { t.unlaunchable = {"build"}; },
         AppleContainerImageInstallerError::commandLaunchFailed("runtime image build"), false},
        {"inspection fails", [](ScriptedTool& t) { t.inspectAfterBuildStatus = 3; },
         AppleContainerImageInstallerError::commandFailed("runtime image inspection", 3), true},
        {"metadata unusable", [](ScriptedTool& t) { t.inspectOutput = "[]"; },
         AppleContainerImageInstallerError::invalidImageMetadata(), true},
        {"clean-up fails too", [](ScriptedTool& t) { t.buildStatus = 1; t.unlaunchable = {"image delete"}; },
         AppleContainerImageInstallerError::commandFailed("runtime image build", 1), true},
        // clang-format on
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Harness setup;
        testCase.script(setup.tool);
        EXPECT_EQ(installError<AppleContainerImageInstallerError>(*setup.installer()), testCase.error);
        EXPECT_EQ(setup.tool.count("image delete"), testCase.deleted ? 1u : 0u);
    }

    // An inspection after the build that cannot be launched is cleaned up as well.
    Harness setup;
    // The launch failure is switched on during the build, so the inspection before it works while
    // the one after cannot launch.
    setup.tool.duringBuild = [&] { setup.tool.unlaunchable = {"image inspect"}; };
    EXPECT_EQ(installError<AppleContainerImageInstallerError>(*setup.installer()),
              AppleContainerImageInstallerError::commandLaunchFailed("runtime image inspection"));
    EXPECT_EQ(setup.tool.calls().back(), deleteCall);
}

// Host, URL and tool-file checks run no command. Version failures come after one command, and
// status failures after two. The API server version is checked after the status check, from the
// output already fetched, so those cases also stop at two commands. A failing version or status
// command gives a runtime error, while one that cannot launch gives an installer error.
TEST(AppleContainerImageInstallerTests, PreflightRefusals) {
    struct Case {
        std::string name;
        std::function<void(Harness&)> script;
        std::optional<AppleContainerRuntimeError> runtimeError;
        std::optional<AppleContainerImageInstallerError> installerError;
        std::size_t commandsRun;
    };
    // Builds an array-form report from a tool version and an API server version string.
    const auto versions = [](const std::string& tool, const std::string& apiServer) {
        return R"([{"appName":"container","version":")" + tool + R"("},{"appName":"container-apiserver","version":")" +
               apiServer + R"("}])";
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"macOS 25", [](Harness& s) { s.host = {25, "arm64"}; },
         AppleContainerRuntimeError::unsupportedHost(25, "arm64"), {}, 0},
        {"x86_64", [](Harness& s) { s.host = {26, "x86_64"}; },
         AppleContainerRuntimeError::unsupportedHost(26, "x86_64"), {}, 0},
        {"tool URL not a file URL", [](Harness& s) { s.containerCLIURL = *URL::parse("https://example.com/container"); },
         AppleContainerRuntimeError::invalidConfiguration("container CLI must be an absolute file URL"), {}, 0},
        {"tool missing", [](Harness& s) { s.files.remove(toolPath); }, AppleContainerRuntimeError::containerCLIMissing(toolPath),
         {}, 0},
        {"tool not executable", [](Harness& s) { s.files.addFile(toolPath, false); },
         AppleContainerRuntimeError::containerCLINotExecutable(toolPath), {}, 0},
        {"version command fails", [](Harness& s) { s.tool.versionStatus = 1; },
         AppleContainerRuntimeError::commandFailed("system version", 1, "diagnostic output withheld"), {}, 1},
        {"version command cannot launch", [](Harness& s) { s.tool.unlaunchable = {"system version"}; }, {},
         AppleContainerImageInstallerError::commandLaunchFailed("system version check"), 1},
        {"entry without version", [](Harness& s) { s.tool.versionOutput = R"([{"appName":"other"},{"appName":"container","version":"1.2.0"}])"; },
         AppleContainerRuntimeError::versionResponseInvalid(), {}, 1},
        {"no container entry", [&](Harness& s) { s.tool.versionOutput = R"([{"appName":"container-apiserver","version":"1.2.0"}])"; },
         AppleContainerRuntimeError::versionResponseInvalid(), {}, 1},
        {"first container entry unreadable", [&](Harness& s) { s.tool.versionOutput = R"([{"appName":"container","version":"v1"},{"appName":"container","version":"1.2.0"}])"; },
         AppleContainerRuntimeError::versionResponseInvalid(), {}, 1},
        {"not JSON", [](Harness& s) { s.tool.versionOutput = "container 1.2.0"; },
         AppleContainerRuntimeError::versionResponseInvalid(), {}, 1},
        {"tool 1.1.9", [&](Harness& s) { s.tool.versionOutput = versions("1.1.9", "1.2.0"); },
         AppleContainerRuntimeError::unsupportedVersion("1.1.9", ">=1.2.0, <2.0.0"), {}, 1},
        {"tool 2.0.0", [&](Harness& s) { s.tool.versionOutput = versions("2.0.0", "1.2.0"); },
         AppleContainerRuntimeError::unsupportedVersion("2.0.0", ">=1.2.0, <2.0.0"), {}, 1},
        {"service stopped", [](Harness& s) { s.tool.serviceStatus = 1; },
         AppleContainerRuntimeError::serviceStopped("Diagnostic output was withheld."), {}, 2},
        {"status command cannot launch", [](Harness& s) { s.tool.unlaunchable = {"system status"}; }, {},
         AppleContainerImageInstallerError::commandLaunchFailed("system status check"), 2},
        {"no API server entry", [](Harness& s) { s.tool.versionOutput = R"({"items":[{"appName":"container","version":"1.3.0"}]})"; },
         AppleContainerRuntimeError::serviceVersionUnavailable(), {}, 2},
        {"API server without a version", [&](Harness& s) { s.tool.versionOutput = versions("1.2.0", "unknown build"); },
         AppleContainerRuntimeError::serviceVersionUnavailable(), {}, 2},
        {"API server 1.1.0", [&](Harness& s) { s.tool.versionOutput = versions("1.2.0", "apiserver 1.1.0"); },
         AppleContainerRuntimeError::unsupportedVersion("1.1.0", ">=1.2.0, <2.0.0"), {}, 2},
        // clang-format on
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Harness setup;
        testCase.script(setup);
        const auto installer = setup.installer();
        // Each case sets exactly one of the two errors, so `install` runs once and `commandsRun`
        // counts that run's commands.
        if (testCase.runtimeError) {
            EXPECT_EQ(installError<AppleContainerRuntimeError>(*installer), testCase.runtimeError);
        }
        if (testCase.installerError) {
            EXPECT_EQ(installError<AppleContainerImageInstallerError>(*installer), testCase.installerError);
        }
        EXPECT_EQ(setup.tool.calls().size(), testCase.commandsRun);
    }
}

TEST(AppleContainerImageInstallerTests, AcceptsBothVersionOutputForms) {
    // Both the array form and the "items" envelope with extra keys are read. The tool's "
    // 1.2.0-rc.1\n" is trimmed and loses its suffix, and 1.10.3 is inside the supported range.
    for (const std::string& output :
         {std::string(
              R"([{"appName":"container","version":"1.10.3"},{"appName":"container-apiserver","version":"1.2.0"}])"),
          std::string(R"({"items":[{"appName":"container","version":" 1.2.0-rc.1\n"},)"
                      R"({"appName":"container-apiserver","version":"build 26.0 version 1.3.0"}],"extra":1})")}) {
        SCOPED_TRACE(output);
        Harness setup;
        setup.tool.versionOutput = output;
        setup.tool.imagePresent = true;
        EXPECT_NO_THROW(setup.installer()->install());
    }
}

TEST(AppleContainerImageInstallerTests, AnInvalidContextRunsNoCommand) {
    nz::test::TemporaryDirectory empty;
    Harness setup;
    setup.buildContextURL = URL::fileURL(empty.path().string(), true);
    EXPECT_EQ(installError<AppleContainerImageInstallerError>(*setup.installer()),
              AppleContainerImageInstallerError::invalidBuildContext(empty.path().string(),
                                                                     "the integrity manifest is missing or invalid"));
    EXPECT_TRUE(setup.tool.calls().empty());
}

TEST(AppleContainerImageInstallerTests, ConcurrentCallersShareOneInstallation) {
    Harness setup;
    std::mutex gateMutex;
    std::condition_variable gate;
    bool open = false;
    // The build blocks until the gate opens, holding all eight callers on one installation.
    setup.tool.duringBuild = [&] {
        std::unique_lock lock(gateMutex);
        gate.wait(lock, [&] { return open; });
    };
    const auto installer = setup.installer();
    std::vector<AppleContainerInstalledImage> results(8);
    std::vector<std::thread> callers;
    for (auto& result : results) callers.emplace_back([&] { result = installer->install(); });
    while (setup.tool.count("build") == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // let the others reach the shared task
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gate.notify_all();
    for (auto& caller : callers) caller.join();
    // One version check and one build, and every caller gets the same image.
    EXPECT_EQ(setup.tool.count("system version"), 1u);
    EXPECT_EQ(setup.tool.count("build"), 1u);
    for (const auto& result : results) EXPECT_EQ(result, results.front());
}

TEST(AppleContainerImageInstallerTests, CallersOfAFailedInstallationShareItsError) {
    Harness setup;
    setup.tool.buildStatus = 7;
    std::atomic<bool> release = false;
    // The build blocks until `release`, so all four callers join the failing installation before
    // it ends.
    setup.tool.duringBuild = [&] {
        while (!release) std::this_thread::sleep_for(1ms);
    };
    const auto installer = setup.installer();
    std::vector<std::optional<AppleContainerImageInstallerError>> errors(4);
    std::vector<std::thread> callers;
    for (auto& error : errors)
        callers.emplace_back([&] { error = installError<AppleContainerImageInstallerError>(*installer); });
    while (setup.tool.count("build") == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    release = true;
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(setup.tool.count("build"), 1u);
    for (const auto& error : errors) {
        // Every caller receives the single build's error with status 7; no one starts a second
        // build.
        EXPECT_EQ(error, AppleContainerImageInstallerError::commandFailed("runtime image build", 7));
    }
}

TEST(AppleContainerImageInstallerTests, RemovingTheImageForgetsTheKeptResultOnlyOnSuccess) {
    Harness setup;
    const auto installer = setup.installer();
    installer->install();

    // A failed or unlaunchable delete reports a "runtime image cleanup" error and leaves the kept
    // result, so `install` still runs nothing.
    setup.tool.deleteStatus = 1;
    try {
        installer->removeInstalledImage();
        ADD_FAILURE() << "removal succeeded";
    } catch (const AppleContainerImageInstallerError& error) {
        EXPECT_EQ(error, AppleContainerImageInstallerError::commandFailed("runtime image cleanup", 1));
    }
    auto calls = setup.tool.calls().size();
    installer->install();  // still kept
    EXPECT_EQ(setup.tool.calls().size(), calls);

    setup.tool.unlaunchable = {"image delete"};
    try {
        installer->removeInstalledImage();
        ADD_FAILURE() << "removal succeeded";
    } catch (const AppleContainerImageInstallerError& error) {
        EXPECT_EQ(error, AppleContainerImageInstallerError::commandLaunchFailed("runtime image cleanup"));
    }

    setup.tool.unlaunchable.clear();
    setup.tool.deleteStatus = 0;
    installer->removeInstalledImage();
    EXPECT_EQ(setup.tool.calls().back(), deleteCall);
    calls = setup.tool.calls().size();
    installer->install();  // a full installation again: preflight, inspection, build
    // After a successful removal nothing is kept. The next install runs five commands: version,
    // status, an inspection that finds nothing, the build and a second inspection.
    EXPECT_EQ(setup.tool.calls().size(), calls + 5);
}

TEST(AppleContainerImageInstallerTests, RemovalWaitsForTheInstallationInFlight) {
    Harness setup;
    std::atomic<bool> release = false;
    setup.tool.duringBuild = [&] {
        while (!release) std::this_thread::sleep_for(1ms);
    };
    const auto installer = setup.installer();
    std::thread installing([&] { installer->install(); });
    while (setup.tool.count("build") == 0) std::this_thread::sleep_for(1ms);
    // Removal is requested while the build is blocked; no delete may be issued until the
    // installation finishes.
    std::thread removing([&] { installer->removeInstalledImage(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(setup.tool.count("image delete"), 0u);
    release = true;
    installing.join();
    removing.join();
    // Once the build is released, the install completes and only then does the removal's delete
    // run, as the last command.
    EXPECT_EQ(setup.tool.calls().back(), deleteCall);
}

TEST(AppleContainerImageInstallerTests, ErrorDescriptions) {
    EXPECT_EQ(AppleContainerImageInstallerError::invalidBuildContext("/ctx", "the context directory does not exist")
                  .description(),
              "The bundled runtime build context is invalid at /ctx: the context directory does not exist");
    EXPECT_EQ(AppleContainerImageInstallerError::commandLaunchFailed("runtime image build").description(),
              "Apple container could not start the runtime image build operation.");
    EXPECT_EQ(AppleContainerImageInstallerError::commandFailed("system status check", -1).description(),
              "Apple container system status check failed with status -1. Diagnostic output was withheld.");
    EXPECT_EQ(AppleContainerImageInstallerError::invalidImageMetadata().description(),
              "Apple container returned runtime image metadata without a valid immutable sha256 digest.");
    // Errors compare by status as well as by operation.
    EXPECT_NE(AppleContainerImageInstallerError::commandFailed("a", 1),
              AppleContainerImageInstallerError::commandFailed("a", 2));
}
