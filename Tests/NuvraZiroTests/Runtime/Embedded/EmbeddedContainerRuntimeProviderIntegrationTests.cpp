/*
 * Drives EmbeddedContainerRuntimeProvider end to end through EmbeddedProviderTestBench, which
 * supplies scripted machines, an image service, a network allocator, a health check, a clock and
 * the identity of an owner, with real directories under a temporary root. The tests cover
 * starting, reusing and replacing a machine, and the cleanup left after each failing step,
 * including the one-time token and credential files in the state directory. They also cover the
 * health-wait deadline, log cursors, probe output, and the port of a machine that has ended.
 * Further tests check how the expansion directory is verified, locked and protected against a
 * second start. The helpers turn the state on disk into text (standing) and count file openings
 * through inotify (ArtifactOpenings), so a test can compare before and after.
 */
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "DescribedErrorPrinting.hpp"
#include "EmbeddedProviderTestBench.hpp"
#include "LocalHTTPServer.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/VirtualMachine/QemuVirtualMachineService.hpp"
#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/Subprocess.hpp"
#include "Eventually.hpp"
#include "FileContents.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Support/SHA256Digest.hpp"
#include "Support/Text.hpp"
#include "TemporaryDirectory.hpp"
#include "ThrownError.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;
using test::EmbeddedProviderTestBench;
using test::thrownError;

// Reads events until next() returns an empty value and collects each message. When a cursor vector
// is given, the cursor values are appended in the same order.
std::vector<std::string> drain(EventStream<RuntimeLogEvent>& stream, std::vector<std::string>* cursors = nullptr) {
    std::vector<std::string> messages;
    while (auto event = stream.next()) {
        messages.push_back(event->message);
        if (cursors) cursors->push_back(event->cursor.value);
    }
    return messages;
}

// What stands at a path, in terms any change to it alters: nothing, a link's target text and what
// stands there, a file's bytes, or a directory's entries, each described in turn.
std::string standing(const fs::path& path) {
    // Uses symlink_status, so the link itself is described rather than silently followed.
    const auto status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
        const auto target = fs::read_symlink(path);
        // A relative link target is resolved against the link's parent, and what it reaches is
        // described recursively. A change made through the link therefore changes the text too.
        return "link to " + target.string() + " (" + standing(path.parent_path() / target) + ")";
    }
    if (fs::is_regular_file(status)) return "file \"" + test::fileContents(path) + "\"";
    if (fs::is_directory(status)) {
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(path)) {
            entries.push_back(entry.path().filename().string() + ": " + standing(entry.path()));
        }
        // Sorting removes the dependence on directory iteration order, so two descriptions of the
        // same tree compare equal.
        std::sort(entries.begin(), entries.end());
        std::string text = "directory {";
        for (const auto& entry : entries) text += " " + entry + ";";
        return text + " }";
    }
    // Anything that is not a link, regular file or directory, such as a socket or fifo, shares one
    // description.
    return fs::exists(status) ? "something else" : "nothing";
}

// What may stand where the expansion directory belongs before a start, placed by its owner.
struct ExpansionPathState {
    const char* name;
    std::function<void(const EmbeddedProviderTestBench&)> place;
};

// Each placement runs through the bench owner's act. "A link to a directory elsewhere" also puts a
// file in the target, so a start that removed or emptied the target through the link would change
// the standing of elsewhere.
std::vector<ExpansionPathState> expansionPathStates() {
    return {
        {"nothing", [](const EmbeddedProviderTestBench&) {}},
        {"a link to a directory elsewhere",
         [](const EmbeddedProviderTestBench& bench) {
             bench.owner->act([&] {
                 fs::create_directory(bench.root / "elsewhere");
                 std::ofstream(bench.root / "elsewhere" / "notes.txt") << "the user's";
                 fs::create_directory_symlink(bench.root / "elsewhere", bench.expansion);
             });
         }},
        {"a regular file",
         [](const EmbeddedProviderTestBench& bench) {
             bench.owner->act([&] { std::ofstream(bench.expansion) << "not a directory"; });
         }},
    };
}

// How often each artifact of the materials directory is opened while it lives.
class ArtifactOpenings {
public:
    // The descriptor is non-blocking, so count() can drain whatever is queued without waiting.
    // Only open events in the materials directory itself are watched.
    explicit ArtifactOpenings(const fs::path& materials) : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (!watch_ || ::inotify_add_watch(watch_.get(), materials.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("cannot watch " + materials.string());
    }

    // The openings so far, by name. Every open has been queued by the time the opening call returns.
    std::map<std::string, int> count() {
        // The buffer is aligned for inotify_event because records are read in place through
        // reinterpret_cast.
        alignas(inotify_event) char buffer[4096];
        ssize_t length;
        // On a non-blocking descriptor, read returns -1 once the queue is empty, which ends the
        // loop.
        while ((length = ::read(watch_.get(), buffer, sizeof buffer)) > 0) {
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // Events with no name refer to the watched directory itself and are skipped. Files
                // that are not artifacts are ignored.
                if (event->len > 0) {
                    const std::string name = event->name;
                    const auto& artifacts = EmbeddedRuntimeMaterials::artifactNames;
                    if (std::find(artifacts.begin(), artifacts.end(), name) != artifacts.end()) ++counts_[name];
                }
                // Each record is the fixed header followed by len bytes of padded name, so the
                // next record starts that far on.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // Counts accumulate across calls, since openings already read are no longer in the queue.
        return counts_;
    }

private:
    FileDescriptor watch_;
    std::map<std::string, int> counts_;
};

class EmbeddedContainerRuntimeProviderIntegrationTests : public ::testing::Test {
protected:
    template <typename Operation>
    decltype(auto) asOwner(Operation&& operation) {
        return bench.owner->act(std::forward<Operation>(operation));
    }
    RuntimeStartResult start(EmbeddedContainerRuntimeProvider& provider) {
        return asOwner([&] { return provider.start({}); });
    }

    EmbeddedProviderTestBench bench;
};

// A provider that has never started reports stopped with no endpoint. Stop does nothing, there are
// no logs, probeExec is refused, and no machine is created.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, FreshProviderOwnsNothing) {
    const auto provider = bench.provider();
    const auto health = provider->health({});
    EXPECT_EQ(health.phase, RuntimePhase::stopped);
    EXPECT_FALSE(health.endpoint);
    EXPECT_NO_THROW(provider->stop({}));
    EXPECT_TRUE(drain(*provider->logs(std::nullopt)).empty());
    const auto error = thrownError<AppleContainerRuntimeError>([&] { provider->probeExec({"/bin/true"}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, AppleContainerRuntimeError::invalidConfiguration("no owned container to probe"));
    EXPECT_TRUE(bench.machines.empty());
}

// One start boots one machine from the expanded artifacts and starts the container on the
// forwarded port. It leaves no one-time file in state once the start has read them. A second start
// while health checks pass returns the same endpoint and authorization and makes no new machine or
// network.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, StartBootsTheMappedMachineAndReusesAHealthyOne) {
    const auto provider = bench.provider();
    const auto started = start(*provider);
    EXPECT_EQ(started.endpoint.absoluteString(), "http://127.0.0.1:40000");
    EXPECT_EQ(started.previewGatewayPort, 5000);
    EXPECT_TRUE(bench.stateFiles().empty()) << "one-time files stay after a start";

    const auto machine = bench.lastMachine();
    ASSERT_TRUE(machine);
    // The call list fixes the order: boot first, then startContainer.
    EXPECT_EQ(machine->calls(), (std::vector<std::string>{"boot", "startContainer"}));
    const auto booted = *machine->bootedConfiguration();
    EXPECT_EQ(booted.kernel, bench.expansion / "kernel.bin");
    EXPECT_EQ(booted.disks, (std::vector<VirtualMachineDisk>{{bench.expansion / "initfs.ext4", "initfs", true},
                                                             {bench.expansion / "rootfs.ext4", "rootfs", true}}));
    EXPECT_EQ(booted.hostForwardPort, 40000);
    EXPECT_EQ(booted.cpuCount, 2);
    // The boot log name carries the container identifier, whose counter ends in 1 for the first
    // start.
    EXPECT_EQ(booted.bootLog, bench.expansion / "boot-nuvra-code-000000000000000000000001.log");
    ASSERT_EQ(booted.shares.size(), 4u);
    const auto container = *machine->startedContainer();
    EXPECT_EQ(container.rootDiskSerial, "rootfs");
    EXPECT_EQ(container.network, (AgentNetwork{"eth0", "10.0.2.15", 24, "10.0.2.2", {"10.0.2.2"}}));
    EXPECT_EQ(container.process.userID, bench.owner->userID());
    EXPECT_EQ(container.process.groupID, bench.owner->groupID());
    EXPECT_EQ(container.process.openFilesSoftLimit, 1024u);
    EXPECT_EQ(container.process.openFilesHardLimit, 2048u);
    // Delivery credentials reach the container only through the credential file, never as an
    // environment value.
    for (const auto& entry : container.process.environment) {
        EXPECT_EQ(entry.find("delivery-secret"), std::string::npos) << "credentials leak into " << entry;
    }

    const auto health = provider->health({});
    EXPECT_EQ(health.phase, RuntimePhase::ready);
    EXPECT_EQ(health.endpoint, started.endpoint);

    const auto again = start(*provider);
    EXPECT_EQ(again.endpoint, started.endpoint);
    EXPECT_EQ(again.authorization, started.authorization);
    EXPECT_EQ(bench.machines.size(), 1u);
    EXPECT_EQ(bench.networksMade, 1);

    // A failing health check moves the phase to degraded without stopping anything. The explicit
    // stop then ends the machine and releases its network key.
    bench.healthy = [] { return false; };
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::degraded);
    provider->stop({});
    EXPECT_FALSE(machine->isRunning());
    EXPECT_TRUE(bench.network->allocatedKeys().empty());
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::stopped);
}

// From this point, checks up to the third fail and later ones pass. The second start sees an
// unhealthy machine, stops it, and boots a replacement that the wait then finds healthy. The only
// key left allocated is the second container's, ending in 2, and the network is reused.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, UnhealthyOwnedContainerIsStoppedAndReplaced) {
    const auto provider = bench.provider();
    start(*provider);
    const auto first = bench.lastMachine();
    bench.healthy = [this] { return bench.healthChecks > 3; };
    start(*provider);
    EXPECT_FALSE(first->isRunning());
    EXPECT_EQ(bench.machines.size(), 2u);
    EXPECT_EQ(bench.network->allocatedKeys(), (std::set<std::string>{"nuvra-code-000000000000000000000002"}));
    EXPECT_EQ(bench.networksMade, 1);
}

// The first start never calls stop, so the scripted failure only hits when the second start tries
// to stop the unhealthy machine. That error ends the start. The provider then reports stopped and
// has released the network, and no second machine is booted.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, FailedStopOfAnUnhealthyContainerEndsTheStartAndForgetsIt) {
    bench.machineScript.failingOperation = "stop";
    bench.machineScript.failure = std::make_exception_ptr(VirtualMachineError("stuck"));
    const auto provider = bench.provider();
    start(*provider);
    bench.healthy = [] { return false; };
    const auto error = thrownError<VirtualMachineError>([&] { start(*provider); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, VirtualMachineError("stuck"));
    EXPECT_EQ(bench.machines.size(), 1u);
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::stopped);
    EXPECT_TRUE(bench.network->allocatedKeys().empty());
}

struct FailureCase {
    const char* name;
    std::function<void(EmbeddedProviderTestBench&)> arrange;
    // When unset, any thrown error satisfies the case.
    std::optional<std::string> invalidConfigurationMessage;  // else any error
    // Whether any machine object existed by the time of the failure, which is true only for the
    // boot, start and health-wait steps.
    bool machineBooted;
};

// Each step of a start fails in turn, in a fresh bench. Afterwards no one-time file, network
// allocation or running machine may remain, and the provider reports stopped.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, EveryFailingStepLeavesOnlyItsCleanUp) {
    const auto failure = [](std::string message) {
        return std::make_exception_ptr(VirtualMachineError(std::move(message)));
    };
    const std::vector<FailureCase> cases{
        {"expansion",
         [&](EmbeddedProviderTestBench& bench) {
             bench.images->failingOperation = "loadOCILayout";
             bench.images->failure = failure("no layout");
         },
         std::nullopt, false},
        {"credential encoding", [](EmbeddedProviderTestBench&) {},
         std::string("runtime credentials could not be encoded"), false},
        {"credential file",
         [](EmbeddedProviderTestBench& bench) {
             // A directory at the credential file's path makes writing that file fail.
             fs::create_directory(bench.state / "runtime-credentials-00000000000000000000000100000000.json");
         },
         std::nullopt, false},
        {"launch plan", [](EmbeddedProviderTestBench&) {}, std::string("runtime user and group must be non-root"),
         false},
        {"no interface", [](EmbeddedProviderTestBench& bench) { bench.network->allocatesNothing = true; },
         std::string("the vmnet network allocated no interface"), false},
        {"network", [&](EmbeddedProviderTestBench& bench) { bench.network->allocationFailure = failure("no port"); },
         std::nullopt, false},
        {"boot",
         [&](EmbeddedProviderTestBench& bench) {
             bench.machineScript.failingOperation = "boot";
             bench.machineScript.failure = failure("qemu ended");
         },
         std::nullopt, true},
        {"start",
         [&](EmbeddedProviderTestBench& bench) {
             bench.machineScript.failingOperation = "startContainer";
             bench.machineScript.failure = failure("refused");
         },
         std::nullopt, true},
        {"health wait", [](EmbeddedProviderTestBench& bench) { bench.healthy = [] { return false; }; }, std::nullopt,
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EmbeddedProviderTestBench bench;
        testCase.arrange(bench);
        auto configuration = bench.configuration();
        // A short timeout keeps the "health wait" case, whose checks never pass, from waiting
        // long.
        configuration.startupTimeout = 0.1;
        auto userID = bench.owner->userID();
        auto groupID = bench.owner->groupID();
        // A value that cannot be encoded makes credential encoding fail, which is the error this
        // case expects.
        if (std::string(testCase.name) == "credential encoding") configuration.environment["K"] = "\xff";
        // A group ID of zero breaks the launch plan's non-root rule.
        if (std::string(testCase.name) == "launch plan") groupID = 0;
        const auto provider = bench.provider(configuration, userID, groupID);

        std::exception_ptr error;
        bench.owner->act([&] {
            try {
                provider->start({});
            } catch (...) {
                error = std::current_exception();
            }
        });
        ASSERT_TRUE(error) << "the start succeeded";
        if (testCase.invalidConfigurationMessage) {
            try {
                std::rethrow_exception(error);
            } catch (const AppleContainerRuntimeError& thrown) {
                EXPECT_EQ(thrown,
                          AppleContainerRuntimeError::invalidConfiguration(*testCase.invalidConfigurationMessage));
            } catch (...) {
                ADD_FAILURE() << "another error";
            }
        }
        std::vector<std::string> left;
        for (const auto& name : bench.stateFiles()) {
            // Only regular files count as leftovers. The directory placed by the credential-file
            // case is expected to remain.
            if (fs::is_regular_file(bench.state / name)) left.push_back(name);
        }
        // The streamed message is evaluated only when the expectation fails, so front() is read
        // only when the list is non-empty.
        EXPECT_TRUE(left.empty()) << "one-time file left: " << left.front();
        EXPECT_TRUE(bench.network->allocatedKeys().empty()) << "interface still allocated";
        EXPECT_EQ(provider->health({}).phase, RuntimePhase::stopped);
        EXPECT_EQ(!bench.machines.empty(), testCase.machineBooted);
        for (const auto& machine : bench.machines) EXPECT_FALSE(machine->isRunning()) << "machine left running";
    }
}

// Files named like one-time token and credential files, left by an earlier run, are removed by the
// next start. Other files in state stay.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, LeftoverOneTimeFilesOfACrashedRunGoFirst) {
    fs::create_directories(bench.state);
    bench.owner->act([&] {
        std::ofstream(bench.state / "runtime-token-abc123.txt") << "old token\n";
        std::ofstream(bench.state / "runtime-credentials-abc123.json") << "{}";
        std::ofstream(bench.state / "notes.txt") << "kept";
    });
    start(*bench.provider());
    EXPECT_EQ(bench.stateFiles(), (std::vector<std::string>{"notes.txt"}));
}

// The sweep of leftover files happens before the expansion, so the files are gone even when
// loadOCILayout fails.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, LeftoverOneTimeFilesGoEvenWhenTheExpansionFails) {
    fs::create_directories(bench.state);
    bench.owner->act([&] { std::ofstream(bench.state / "runtime-token-abc123.txt") << "old token\n"; });
    bench.images->failingOperation = "loadOCILayout";
    bench.images->failure = std::make_exception_ptr(VirtualMachineError("no layout"));
    const auto provider = bench.provider();
    EXPECT_TRUE(thrownError<VirtualMachineError>([&] { start(*provider); }));
    EXPECT_TRUE(bench.stateFiles().empty());
}

// With a 120 s timeout and a clock that moves 60 s each time it is read, the wait gets two rounds
// before the deadline. The error carries the health URL, the timeout and the boot log's last
// non-empty line, cut to 400 characters from 500. The trailing empty lines are skipped.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, HealthWaitTimeoutReportsAddressTimeoutAndLastBootLine) {
    auto configuration = bench.configuration();
    configuration.startupTimeout = 120;
    const std::string longLine(500, 'x');
    bench.machineScript.bootLogText = "booting\n\n" + longLine + "\n\n";
    bench.healthy = [] { return false; };
    // Every reading of the clock moves it a minute on: two rounds, then the deadline.
    auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
    bench.now = [clock] { return *clock += std::chrono::seconds(60); };
    const auto provider = bench.provider(configuration, bench.owner->userID(), bench.owner->groupID());
    const auto error = thrownError<AppleContainerRuntimeError>([&] { start(*provider); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, AppleContainerRuntimeError::healthCheckTimedOut("http://127.0.0.1:40000/health", 120,
                                                                      std::string(400, 'x')));
    EXPECT_TRUE(bench.stateFiles().empty());
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::stopped);
    EXPECT_TRUE(bench.network->allocatedKeys().empty());

    // A timeout of zero fails at once, without a check, and an empty log has no last line.
    configuration.startupTimeout = 0;
    bench.machineScript.bootLogText = "";
    bench.now = [] { return std::chrono::system_clock::now(); };
    const int checksBefore = bench.healthChecks;
    const auto immediate = thrownError<AppleContainerRuntimeError>(
        [&] { start(*bench.provider(configuration, bench.owner->userID(), bench.owner->groupID())); });
    ASSERT_TRUE(immediate);
    EXPECT_EQ(immediate->runtimeOutput(), std::nullopt);
    EXPECT_EQ(bench.healthChecks, checksBefore);
}

// Cursors number only the non-empty lines, so "a\n\nb\nc\n" gives indexes 0, 1 and 2. Resuming at
// index N returns the lines after N. "+0" reads as 0, and an index at or past the end returns
// nothing. A negative or empty index, a non-numeric one, or another container's prefix restarts
// from the first line.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, LogCursorsCountNonEmptyLinesOfTheOwnedContainer) {
    bench.machineScript.bootLogText = "a\n\nb\nc\n";
    const auto provider = bench.provider();
    start(*provider);
    const std::string prefix = "embedded:nuvra-code-000000000000000000000001:";
    std::vector<std::string> cursors;
    EXPECT_EQ(drain(*provider->logs(std::nullopt), &cursors), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(cursors, (std::vector<std::string>{prefix + "0", prefix + "1", prefix + "2"}));
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {prefix + "1", {"c"}},
        {prefix + "+0", {"b", "c"}},
        {prefix + "2", {}},
        {prefix + "9223372036854775807", {}},
        {prefix + "-5", {"a", "b", "c"}},
        {prefix, {"a", "b", "c"}},
        {prefix + "x", {"a", "b", "c"}},
        {"embedded:nuvra-code-other:1", {"a", "b", "c"}},
    };
    for (const auto& [cursor, expected] : cases) {
        EXPECT_EQ(drain(*provider->logs(RuntimeLogCursor{cursor})), expected) << cursor;
    }
}

TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, ProbeOutputThatIsNotUTF8ReadsAsEmpty) {
    // "bad" returns exit status 3 with output that is not valid UTF-8, and any other command
    // returns 0 with valid text that includes a non-ASCII character.
    bench.machineScript.exec = [](const std::vector<std::string>& arguments) {
        return VirtualMachineProcessResult{arguments.back() == "bad" ? 3 : 0,
                                           arguments.back() == "bad" ? "\xc3\x28 broken" : "fine ✓\n", false};
    };
    const auto provider = bench.provider();
    start(*provider);
    // The exit status is kept while the unreadable output becomes an empty string. Valid UTF-8
    // output passes through byte for byte.
    EXPECT_EQ(provider->probeExec({"/bin/sh", "-c", "bad"}), (EmbeddedContainerRuntimeProvider::ProbeResult{3, ""}));
    EXPECT_EQ(provider->probeExec({"/bin/sh", "-c", "good"}),
              (EmbeddedContainerRuntimeProvider::ProbeResult{0, "fine ✓\n"}));
}

// Once qemu has ended (a guest panic ends it, -no-reboot), its forwarded port is free for any
// local program: neither the start's wait nor health() may send the token there.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, NoTokenGoesToThePortOfAnEndedMachine) {
    // Counts requests that reach the stranger's /health route, which stands for any program now
    // listening on the port the machine used.
    std::atomic<int> requests{0};
    test::LocalHTTPServer stranger([&](httplib::Server& routes) {
        routes.Get("/health", [&](const httplib::Request&, httplib::Response& response) {
            ++requests;
            response.status = 200;
        });
    });
    // The next forwarded port is the stranger's, so any health request sent after the machine ends
    // reaches it and shows up in the count.
    bench.network->setNextPort(static_cast<std::uint16_t>(stranger.port()));
    auto collaborators = bench.collaborators(bench.configuration(), bench.owner->userID(), bench.owner->groupID());
    // Replaces the scripted check with one that sends real HTTP requests, so requests to the
    // stranger actually reach it.
    collaborators.healthChecker = RuntimeEndpointHealthChecker::urlSession();

    // The machine ends before the runtime answers: the start fails, with the console's last line.
    bench.machineScript.endsAfterStart = true;
    bench.machineScript.bootLogText = "Kernel panic - not syncing\r\n";
    const auto ending = std::make_shared<EmbeddedContainerRuntimeProvider>(collaborators);
    const auto error = thrownError<VirtualMachineError>([&] { start(*ending); });
    ASSERT_TRUE(error);
    // The carriage return of the console line is stripped from the message.
    EXPECT_EQ(error->description(),
              "the virtual machine ended before the runtime answered; console: Kernel panic - not syncing");
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(ending->health({}).phase, RuntimePhase::stopped);

    // A running machine is asked; once it has ended, health() reads degraded without asking.
    bench.network->setNextPort(static_cast<std::uint16_t>(stranger.port()));
    bench.machineScript.endsAfterStart = false;
    const auto provider = std::make_shared<EmbeddedContainerRuntimeProvider>(collaborators);
    start(*provider);
    // The start's wait asked at least once while the machine ran, and each later health() call
    // while running asks exactly once more.
    const int asked = requests;
    EXPECT_GE(asked, 1);
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::ready);
    EXPECT_EQ(requests, asked + 1);
    // After the machine ends, health() reports degraded from the machine's state and sends no
    // request.
    bench.lastMachine()->end();
    EXPECT_EQ(provider->health({}).phase, RuntimePhase::degraded);
    EXPECT_EQ(requests, asked + 1);
}

// A start removes every "boot-nuvra-code-*.log" in the expansion directory, including one from a
// crashed run, then writes its own. Other .log files stay.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, EachStartRemovesTheBootLogsOfEarlierStarts) {
    const auto provider = bench.provider();
    start(*provider);
    const auto logs = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(bench.expansion)) {
            const auto name = entry.path().filename().string();
            if (name.ends_with(".log")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(logs(), (std::vector<std::string>{"boot-nuvra-code-000000000000000000000001.log"}));
    // The next start reuses the expansion; a crashed run's log goes with the first one's.
    asOwner([&] {
        std::ofstream(bench.expansion / "boot-nuvra-code-crashed.log") << "old console\n";
        std::ofstream(bench.expansion / "notes.log") << "kept";
    });
    // A stop alone leaves the first log in place. It goes only at the next start.
    provider->stop({});
    start(*provider);
    EXPECT_EQ(logs(), (std::vector<std::string>{"boot-nuvra-code-000000000000000000000002.log", "notes.log"}));
}

// Another app on the same expansion directory: its start must not take the running machine for
// a crashed run's leftover (a real qemu holds the pid file here, as the running one would), nor
// expand the directory anew under it. It is refused before touching anything.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, ASecondStartOnTheSameExpansionIsRefusedAndEndsNothing) {
    // A first provider runs a scripted machine while a real, paused qemu holds the pid file in the
    // expansion directory. A second provider using the real qemu service must refuse to start, and
    // must change no file, end no process, and leave the first provider working.
    const auto first = bench.provider();
    const auto started = start(*first);
    const auto machine = bench.lastMachine();
    const auto pidFile = bench.expansion / "machine.pid";
    Subprocess::Options qemu;
    qemu.executablePath = "/usr/bin/qemu-system-x86_64";
    // Stopped before its first instruction: a machine that needs no kernel. It runs as the
    // runtime user, as the first app's machine would: only such a qemu can be taken for its own.
    // clang-format off
    qemu.arguments = {"-M", "microvm,acpi=off", "-display", "none", "-monitor", "none", "-nodefaults", "-S",
                      "-pidfile", pidFile.string()};
    // clang-format on
    if (bench.owner->switchesIdentity()) {
        // When the owner switches identity, qemu is launched through setpriv with the runtime
        // user's and group's IDs and no supplementary groups.
        qemu.arguments.insert(qemu.arguments.begin(), {"--reuid=" + std::to_string(bench.owner->userID()),
                                                       "--regid=" + std::to_string(bench.owner->groupID()),
                                                       "--clear-groups", qemu.executablePath});
        qemu.executablePath = "/usr/bin/setpriv";
    }
    const auto running = Subprocess::launch(qemu, nullptr);
    // Waits until qemu has written a non-empty pid file before taking the snapshot.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
    const auto listing = [&] {
        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(bench.expansion)) {
            // Records each path with its size, where regular files show their size and everything
            // else 0, so a rewrite of any file shows up in the comparison.
            entries.push_back(entry.path().string() + " " +
                              std::to_string(entry.symlink_status().type() == fs::file_type::regular
                                                 ? fs::file_size(entry.path())
                                                 : 0));
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    const auto before = listing();
    const auto stateBefore = bench.stateFiles();

    auto collaborators = bench.collaborators(bench.configuration(), bench.owner->userID(), bench.owner->groupID());
    // The second provider uses the real qemu service, which detects the running qemu.
    collaborators.makeMachineService = [] {
        return std::make_shared<QemuVirtualMachineService>(
            QemuVirtualMachine::Host{"/usr/bin/qemu-system-x86_64", false, 0}, std::chrono::seconds(5));
    };
    const auto second = std::make_shared<EmbeddedContainerRuntimeProvider>(std::move(collaborators));
    const auto error = thrownError<VirtualMachineError>([&] { start(*second); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("is in use by another Nuvra Ziro"), std::string::npos) << error->description();
    EXPECT_NE(error->description().find(bench.expansion.string()), std::string::npos) << error->description();

    EXPECT_TRUE(running->isRunning());
    EXPECT_TRUE(machine->isRunning());
    EXPECT_EQ(machine->calls(), (std::vector<std::string>{"boot", "startContainer"}));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(bench.stateFiles(), stateBefore);
    EXPECT_EQ(first->health({}).phase, RuntimePhase::ready);
    // The first provider still reuses its machine, returning the same authorization.
    EXPECT_EQ(start(*first).authorization, started.authorization);
    // The paused qemu is killed and reaped so that only the first provider's lock remains.
    running->sendSignal(SIGKILL);
    running->waitUntilExit();

    // The stop releases the directory, and a provider that failed to start holds nothing.
    first->stop({});
    const auto third = bench.provider();
    EXPECT_NO_THROW(start(*third));
    EXPECT_TRUE(thrownError<VirtualMachineError>([&] { start(*bench.provider()); }));
    third->stop({});
}

// Materials that would be refused never get as far as making or replacing the expansion
// directory: whatever stood at its path stands there as it was, and nothing does where nothing did.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, AStartOnDamagedMaterialsLeavesTheExpansionPathAsItWas) {
    // Each damage is paired with the exact error the verification reports for it.
    struct Damage {
        const char* name;
        std::function<void(const fs::path& materials)> apply;
        EmbeddedRuntimeError error;
    };
    const std::vector<Damage> damages{
        {"one changed byte in image.tar",
         [](const fs::path& materials) {
             std::fstream archive(materials / "image.tar", std::ios::in | std::ios::out | std::ios::binary);
             // Reads the byte at offset 600, then writes it back with its lowest bit flipped, so
             // the file size is unchanged.
             archive.seekg(600);
             const char byte = static_cast<char>(archive.get());
             archive.seekp(600);
             archive.put(static_cast<char>(byte ^ 1));
         },
         EmbeddedRuntimeError::materialsTampered("image.tar")},
        {"a manifest naming a missing file", [](const fs::path& materials) { fs::remove(materials / "kernel.bin"); },
         EmbeddedRuntimeError::materialsUnreadable("kernel.bin is missing")},
        {"a manifest naming an unknown file",
         [](const fs::path& materials) {
             // Appends a well-formed manifest line for a file that is not an artifact.
             std::ofstream(materials / "manifest.txt", std::ios::app) << SHA256Digest::hex("") << " extra.bin\n";
         },
         EmbeddedRuntimeError::materialsUnreadable("manifest names an unexpected artifact")},
        {"no manifest", [](const fs::path& materials) { fs::remove(materials / "manifest.txt"); },
         EmbeddedRuntimeError::materialsUnreadable("manifest.txt is missing")},
    };
    for (const auto& damage : damages) {
        // Every damage is combined with every placement at the expansion path. Verification must
        // fail before the path is touched, the image service is called, or a machine is made.
        for (const auto& state : expansionPathStates()) {
            SCOPED_TRACE(std::string(damage.name) + ", " + state.name);
            EmbeddedProviderTestBench bench;
            damage.apply(bench.materials);
            state.place(bench);
            const auto before = standing(bench.expansion);
            const auto provider = bench.provider();

            const auto error =
                thrownError<EmbeddedRuntimeError>([&] { bench.owner->act([&] { provider->start({}); }); });
            EXPECT_EQ(error, damage.error);
            EXPECT_EQ(standing(bench.expansion), before);
            EXPECT_TRUE(bench.images->calls().empty());
            EXPECT_TRUE(bench.machines.empty());
        }
    }
}

// Where the directory has to be made, the artifacts are read once, by their verification, and
// what the expansion uses are the files it opened.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, AStartThatMakesTheDirectoryVerifiesAndExpandsOnce) {
    // For each placement, the start opens each of the three artifacts exactly once and loads the
    // image layout exactly once. It leaves a real directory with owner-only permissions holding
    // the copied kernel. A link is replaced by the directory without touching its target.
    for (const auto& state : expansionPathStates()) {
        SCOPED_TRACE(state.name);
        EmbeddedProviderTestBench bench;
        state.place(bench);
        const auto elsewhere = standing(bench.root / "elsewhere");
        ArtifactOpenings openings(bench.materials);
        const auto provider = bench.provider();

        // Only the start's openings are counted, because the watch begins after the placement and
        // before the start.
        bench.owner->act([&] { provider->start({}); });
        EXPECT_EQ(openings.count(),
                  (std::map<std::string, int>{{"image.tar", 1}, {"kernel.bin", 1}, {"initfs.ext4.gz", 1}}));
        const auto calls = bench.images->calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const auto& call) { return call.operation == "loadOCILayout"; }),
                  1);
        // symlink_status confirms that the path itself is a directory rather than a link to one.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(bench.expansion)));
        EXPECT_EQ(fs::status(bench.expansion).permissions(), fs::perms::owner_all);
        EXPECT_EQ(test::fileContents(bench.expansion / "kernel.bin"), "kernel image");
        EXPECT_EQ(standing(bench.root / "elsewhere"), elsewhere);
        provider->stop({});
    }
}

// Another start that locks the directory between this one's verification and its lock keeps it,
// whatever stood at the path before: this one is refused, and neither that start's directory, its
// lock, its boot log nor its live one-time files go, nor what a link there pointed to.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, AnotherStartLockingTheDirectoryFirstRefusesThisOne) {
    // A simulated second start makes and locks the directory at one of three moments around this
    // start's removal or creation of the expansion path. This start must then fail with the in-use
    // error and leave the other's directory, lock, boot log, token and any link target as they
    // were.
    enum class When { beforeRemoval, afterRemoval, afterCreation };
    struct Moment {
        const char* name;
        When when;
    };
    const std::vector<Moment> moments{
        {"the other makes it just before this one clears the path", When::beforeRemoval},
        {"the other makes it", When::afterRemoval},
        {"the other locks the one made", When::afterCreation},
    };
    for (const auto& moment : moments) {
        for (const auto& state : expansionPathStates()) {
            SCOPED_TRACE(std::string(moment.name) + ", " + state.name);
            EmbeddedProviderTestBench bench;
            state.place(bench);
            const auto elsewhere = standing(bench.root / "elsewhere");
            std::optional<DirectoryLock> other;
            const auto otherToken = bench.state / "runtime-token-other1.txt";
            // Fires once at the chosen moment. It clears anything at the path that is not a
            // directory, makes the directory with owner-only permissions, locks it, and writes a
            // boot log and a live token as another start would.
            const auto otherStarts = [&](When when) {
                if (other || when != moment.when) return;
                if (!fs::is_directory(fs::symlink_status(bench.expansion))) fs::remove(bench.expansion);
                fs::create_directory(bench.expansion);
                fs::permissions(bench.expansion, fs::perms::owner_all, fs::perm_options::replace);
                other = DirectoryLock::tryLock(bench.expansion);
                std::ofstream(bench.expansion / "boot-nuvra-code-other.log") << "other console\n";
                std::ofstream(otherToken) << "other token\n";
            };
            // Whichever removal clears the path, the other start may come just before or after it.
            auto fileManager = FileManager::system();
            // Hooks the removal of the expansion path so that the other start can come just before
            // or just after it, depending on the moment.
            fileManager.removeItem = [remove = fileManager.removeItem, &bench, &otherStarts](const std::string& path) {
                const bool here = path == bench.expansion.string();
                if (here) otherStarts(When::beforeRemoval);
                remove(path);
                if (here) otherStarts(When::afterRemoval);
            };
            // The same hooks for removing a single file, keeping the wrapped function's return
            // value.
            fileManager.removeFile = [remove = fileManager.removeFile, &bench, &otherStarts](const std::string& path) {
                const bool here = path == bench.expansion.string();
                if (here) otherStarts(When::beforeRemoval);
                const int result = remove(path);
                if (here) otherStarts(When::afterRemoval);
                return result;
            };
            // After this start creates the directory, the other start may lock it before this one
            // does.
            fileManager.createDirectoryWithMode = [create = fileManager.createDirectoryWithMode, &bench, &otherStarts](
                                                      const std::string& path, std::optional<unsigned> mode) {
                create(path, mode);
                if (path == bench.expansion.string()) otherStarts(When::afterCreation);
            };
            auto configuration = bench.configuration();
            auto collaborators = bench.collaborators(configuration, bench.owner->userID(), bench.owner->groupID());
            // The store gets the hooked file manager so that this start's own removals and
            // creation trigger the other start.
            collaborators.store = std::make_shared<EmbeddedRuntimeStore>(
                configuration.materialsDirectory, configuration.expansionDirectory,
                EmbeddedRuntimeStore::Collaborators{.fileManager = fileManager, .imageService = bench.images});
            const auto provider = std::make_shared<EmbeddedContainerRuntimeProvider>(std::move(collaborators));

            const auto error =
                thrownError<VirtualMachineError>([&] { bench.owner->act([&] { provider->start({}); }); });
            ASSERT_TRUE(other && other->isAtPath()) << "the other start never locked the directory";
            // A successful tryLock here would mean this start released or broke the other's lock.
            EXPECT_FALSE(DirectoryLock::tryLock(bench.expansion)) << "the other start's lock was released";
            ASSERT_TRUE(error);
            EXPECT_EQ(error->description(),
                      "the expansion directory " + bench.expansion.string() +
                          " is in use by another Nuvra Ziro that runs a machine from it; end that one first");
            // Only the other's boot log remains, so this start neither swept it as a leftover nor
            // expanded into the directory.
            EXPECT_EQ(standing(bench.expansion), "directory { boot-nuvra-code-other.log: file \"other console\n\"; }");
            EXPECT_EQ(test::fileContents(otherToken), "other token\n");
            EXPECT_EQ(standing(bench.root / "elsewhere"), elsewhere);
            EXPECT_TRUE(bench.images->calls().empty());
            EXPECT_TRUE(bench.machines.empty());
        }
    }
}

// A start removes the socket directories that killed starts left; its own lives as long as its
// machine.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, AStartSweepsTheSocketDirectoriesOfKilledStarts) {
    // A socket directory matching "nuvra-vm-*" with no running start is swept by the next start.
    // The start's own socket directory lasts until stop.
    const auto stale = bench.root / "nuvra-vm-dead01";
    asOwner([&] {
        fs::create_directory(stale);
        std::ofstream(stale / "agent.sock") << "left by a killed start";
    });
    const auto provider = bench.provider();
    start(*provider);
    EXPECT_FALSE(fs::exists(stale));
    const auto socketDirectory = bench.lastMachine()->bootedConfiguration()->agentSocket.parent_path();
    EXPECT_TRUE(fs::is_directory(socketDirectory));
    provider->stop({});
    EXPECT_FALSE(fs::exists(socketDirectory));
}

// The guest console ends its lines with CR LF; every line-break character splits, and empty
// lines neither appear nor count.
TEST_F(EmbeddedContainerRuntimeProviderIntegrationTests, BootLogLinesSplitAtEveryLineBreakCharacter) {
    // The 65535 bytes of 'x' put the break character at the last byte of a 64 KiB chunk: U+2028
    // straddles the chunk boundary, and CR ends one chunk with LF starting the next.
    const std::string chunkEdge(65535, 'x');  // a break that straddles the reader's 64 KiB chunks
    // CR, LF, CRLF as one break, VT, FF, NEL, LS and PS all split lines. Tab and other characters
    // stay. A log with only breaks yields no lines, and a trailing CR is not part of the last
    // line.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"booting\r\nready\r\n", {"booting", "ready"}},
        {"a\rb\nc\r\n\r\nd", {"a", "b", "c", "d"}},
        {"a\vb\fc", {"a", "b", "c"}},
        {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
        {"\r\n\n\r\u2028", {}},
        {"tab\tand … stay\r", {"tab\tand … stay"}},
        {chunkEdge + "\u2028y", {chunkEdge, "y"}},
        {chunkEdge + "\r\ny", {chunkEdge, "y"}},
        // Bytes that are not UTF-8 cost neither the log nor the last line.
        {"ok\n\xc3\x28\n", {"ok", "\uFFFD("}},
        {"booting\n\xff panic \xe2\x82", {"booting", "\uFFFD panic \uFFFD"}},
    };
    const test::TemporaryDirectory directory;
    const auto log = directory / "boot.log";
    const auto now = std::chrono::system_clock::now();
    for (const auto& [text, expected] : cases) {
        // The file is truncated and rewritten for each case, so no earlier case's text remains.
        std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
        std::vector<std::string> cursors;
        std::vector<std::string> messages;
        for (const auto& event : EmbeddedContainerRuntimeProvider::bootLogEvents(log, "c", std::nullopt, now)) {
            messages.push_back(event.message);
            cursors.push_back(event.cursor.value);
        }
        EXPECT_EQ(messages, expected) << text.substr(0, 40);
        // Cursor indexes run 0, 1, 2 over the yielded lines only, so skipped empty lines never use
        // up an index.
        for (std::size_t index = 0; index < cursors.size(); ++index) {
            EXPECT_EQ(cursors[index], "embedded:c:" + std::to_string(index));
        }
        // lastBootLogLine gives the same last line that the events end with, cut to 400
        // characters, or nullopt when there are no lines.
        const auto last = EmbeddedContainerRuntimeProvider::lastBootLogLine(log);
        EXPECT_EQ(last, expected.empty() ? std::nullopt : std::optional(prefixCharacters(expected.back(), 400)))
            << text.substr(0, 40);
    }
}

}  // namespace
}  // namespace nz
