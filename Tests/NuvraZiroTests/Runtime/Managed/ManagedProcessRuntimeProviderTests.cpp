/*
 * Tests ManagedProcessRuntimeProvider in-process against scripted collaborators: ScriptedChild
 * records its input and handler and lets a test set its identifier, status and exit behaviour; the
 * health checker takes queued answers and then a default; the port allocator hands out
 * ScriptedReservation objects; the authorization factory draws from a token list. The fixture
 * writes an executable helper file so the start's file checks pass, and records every launched
 * configuration, child, reservation and checked URL for the tests to inspect after start, health,
 * stop, logs and retainedLogSnapshot. The log tests feed chunks through ScriptedChild::print and
 * check line splitting, byte retention, cursors and streams.
 */
#include "Runtime/Managed/ManagedProcessRuntimeProvider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Runtime/ManagedRuntimeError.hpp"
#include "TemporaryDirectory.hpp"
#include "ThrownError.hpp"

// The provider against a scripted child process, health checker, port allocator and token
// source: validation, the order of the start checks, ownership, and the log.

namespace {

using nz::ManagedChildProcess;
using nz::ManagedChildProcessFactory;
using nz::ManagedProcessRuntimeProvider;
using nz::ManagedRuntimeConfiguration;
using nz::ManagedRuntimeError;
using nz::RuntimeLogCursor;
using nz::RuntimeLogEvent;
using nz::RuntimeLogLevel;
using nz::RuntimePhase;
using nz::URL;
using nz::test::thrownError;

// Two distinct 43-character tokens, so a test can tell which launch an authorization came from.
const std::string tokenA(43, 'A');
const std::string tokenB(43, 'B');

// State changes only when the provider or the test acts: start captures the input and handler, and
// running drops to false only through terminate (when exitsWhenTerminated is set), exitsRightAway,
// or a test assigning it.
class ScriptedChild final : public ManagedChildProcess {
public:
    std::int32_t pid = 4242;
    std::int32_t status = 0;
    bool running = false;
    bool exitsRightAway = false;
    bool exitsWhenTerminated = true;
    int terminations = 0;
    std::optional<std::string> standardInput;
    LogHandler onLog;
    std::function<void()> onStart;

    // No identifier until start has stored a handler, so before a launch it reads 0.
    std::int32_t processIdentifier() const override { return onLog ? pid : 0; }
    bool isRunning() const override { return running; }
    // A status only once the child stopped running; 0 while it runs.
    std::int32_t terminationStatus() const override { return running ? 0 : status; }
    void start(const std::optional<std::string>& input, LogHandler handler) override {
        // onStart runs before anything is recorded, so a test can observe state at the moment of
        // launch or make the launch throw.
        if (onStart) onStart();
        standardInput = input;
        onLog = std::move(handler);
        // With exitsRightAway the child is already stopped when start returns, and reports its
        // status.
        running = !exitsRightAway;
    }
    void terminate() override {
        ++terminations;
        if (exitsWhenTerminated) running = false;
    }
    // Hands a chunk to the provider's handler; valid only after start.
    void print(RuntimeLogLevel level, std::string_view chunk) { onLog(level, chunk); }
};

// Records whether the provider released it, so tests can check the release happens before the
// launch and on failures.
class ScriptedReservation final : public nz::LoopbackPortReservation {
public:
    explicit ScriptedReservation(std::uint16_t port) : port_(port) {}
    std::uint16_t port() const override { return port_; }
    void release() override { released = true; }
    bool released = false;

private:
    std::uint16_t port_;
};

class ManagedProcessRuntimeProviderTests : public ::testing::Test {
protected:
    // An executable helper file holding just a shebang line, so the start's file checks pass;
    // individual tests remove it or drop its execute bits.
    ManagedProcessRuntimeProviderTests() {
        std::ofstream(helper) << "#!/bin/sh\n";
        std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
        configuration = ManagedRuntimeConfiguration{
            .helperURL = URL::fileURL(helper.string()),
            .arguments = {"--serve"},
            .workingDirectory = std::nullopt,
            .environment = {{"HOST", "127.0.0.1"}, {"EXTRA", "1"}},
            .endpoint = URL::parse("http://127.0.0.1").value(),
            .healthPath = "/health/",
            .startupTimeout = 5,
            .shutdownTimeout = 1,
            .healthPollInterval = 0.01,
            .maximumLogBytes = 524288,
        };
    }

    // Each launch records the configuration the provider passed, lets prepareChild adjust the new
    // child, then keeps it in children.
    ManagedChildProcessFactory factory() {
        return ManagedChildProcessFactory{[this](const ManagedRuntimeConfiguration& launched) {
            launches.push_back(launched);
            auto child = std::make_shared<ScriptedChild>();
            if (prepareChild) prepareChild(*child);
            children.push_back(child);
            return std::shared_ptr<ManagedChildProcess>(child);
        }};
    }

    // Every reservation reports the same given port; passing 0 makes the reserved port invalid.
    nz::LoopbackPortAllocator allocator(std::uint16_t port) {
        return nz::LoopbackPortAllocator{[this, port] {
            reservations.push_back(std::make_shared<ScriptedReservation>(port));
            return std::shared_ptr<nz::LoopbackPortReservation>(reservations.back());
        }};
    }

    std::shared_ptr<ManagedProcessRuntimeProvider> provider(
        std::optional<nz::LoopbackPortAllocator> ports = std::nullopt) {
        return ManagedProcessRuntimeProvider::make({
            .configuration = configuration,
            .processFactory = factory(),
            .healthChecker =
                nz::RuntimeEndpointHealthChecker{
                    [this](const URL& url, const std::optional<nz::RuntimeAuthorization>&, std::stop_token stop) {
                        // Every call is recorded, including ones that answer false because of a
                        // stop.
                        checkedURLs.push_back(url.absoluteString());
                        // As the real checker, a request cut short by the stop answers no.
                        if (stop.stop_requested()) return false;
                        if (answers.empty()) return healthy;
                        const bool answer = answers.front();
                        answers.pop_front();
                        return answer;
                    }},
            .loopbackPortAllocator = std::move(ports),
            .authorizationFactory = nz::RuntimeAuthorizationFactory{[this] {
                // The listed tokens in turn, the last one repeated.
                if (tokens.empty()) throw std::runtime_error("no random bytes");
                // With the default list, the first draw gives tokenA and every later draw tokenB.
                return nz::RuntimeAuthorization(tokens[std::min(tokensMade++, tokens.size() - 1)]);
            }},
            .fileManager = nz::FileManager::system(),
        });
    }

    // A started provider whose child prints what a test feeds it.
    std::pair<std::shared_ptr<ManagedProcessRuntimeProvider>, std::shared_ptr<ScriptedChild>> started() {
        auto made = provider();
        made->start({});
        return {made, children.back()};
    }

    static std::vector<std::string> messages(const std::vector<RuntimeLogEvent>& events) {
        std::vector<std::string> result;
        for (const auto& event : events) result.push_back(event.message);
        return result;
    }

    nz::test::TemporaryDirectory directory{"nz-managed"};
    std::filesystem::path helper = directory / "helper";
    ManagedRuntimeConfiguration configuration;
    bool healthy = true;
    std::deque<bool> answers;  // taken first, then `healthy`
    std::vector<std::string> tokens{tokenA, tokenB};
    std::size_t tokensMade = 0;
    // Runs on each new child before the provider starts it.
    std::function<void(ScriptedChild&)> prepareChild;
    std::vector<ManagedRuntimeConfiguration> launches;
    std::vector<std::shared_ptr<ScriptedChild>> children;
    std::vector<std::shared_ptr<ScriptedReservation>> reservations;
    std::vector<std::string> checkedURLs;
};

TEST_F(ManagedProcessRuntimeProviderTests, ValidationReportsTheFirstRuleBroken) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string endpoint;
        double startupTimeout, shutdownTimeout, healthPollInterval;
        std::int64_t maximumLogBytes;
        std::optional<ManagedRuntimeError> expected;
    };
    // The third row shows scheme and host compare without regard to case. Rows four and six break
    // two rules at once, so the endpoint is checked before startupTimeout and startupTimeout
    // before healthPollInterval; the tenth row puts healthPollInterval before maximumLogBytes. NaN
    // fails the positive check because every comparison with it is false.
    const Case cases[] = {
        // clang-format off
        {"http://localhost:8080", 1, 1, 1, 1, std::nullopt},
        {"https://[::1]/x", 1, 1, 1, 1, std::nullopt},
        {"HTTP://LOCALHOST", 1, 1, 1, 1, std::nullopt},
        {"http://192.168.1.2", 0, 1, 1, 1, ManagedRuntimeError::endpointMustBeLoopback("http://192.168.1.2")},
        {"ftp://127.0.0.1", 1, 1, 1, 1, ManagedRuntimeError::endpointMustBeLoopback("ftp://127.0.0.1")},
        {"http://127.0.0.1", 0, 1, 0, 1, ManagedRuntimeError::invalidConfiguration("startupTimeout must be positive")},
        {"http://127.0.0.1", -1, 1, 1, 1, ManagedRuntimeError::invalidConfiguration("startupTimeout must be positive")},
        {"http://127.0.0.1", nan, 1, 1, 1, ManagedRuntimeError::invalidConfiguration("startupTimeout must be positive")},
        {"http://127.0.0.1", 1, nan, 1, 1, ManagedRuntimeError::invalidConfiguration("shutdownTimeout must be positive")},
        {"http://127.0.0.1", 1, 1, 0, 0, ManagedRuntimeError::invalidConfiguration("healthPollInterval must be positive")},
        {"http://127.0.0.1", 1, 1, 1, 0, ManagedRuntimeError::invalidConfiguration("maximumLogBytes must be positive")},
        // clang-format on
    };
    for (const auto& testCase : cases) {
        configuration.endpoint = URL::parse(testCase.endpoint).value();
        configuration.startupTimeout = testCase.startupTimeout;
        configuration.shutdownTimeout = testCase.shutdownTimeout;
        configuration.healthPollInterval = testCase.healthPollInterval;
        configuration.maximumLogBytes = testCase.maximumLogBytes;
        // make itself validates and throws, so start is never reached.
        EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider(); }), testCase.expected) << testCase.endpoint;
    }
    EXPECT_EQ(ManagedRuntimeError::invalidConfiguration("maximumLogBytes must be positive").description(),
              "Invalid runtime configuration: maximumLogBytes must be positive");
}

TEST_F(ManagedProcessRuntimeProviderTests, WithoutAPortAllocatorTheConfigurationIsLaunchedAsItIs) {
    configuration.endpoint = URL::parse("http://localhost:7000").value();
    auto made = provider();
    const auto result = made->start({});
    ASSERT_EQ(launches.size(), 1u);
    // Without an allocator nothing is rewritten: the child gets the configuration as given, and
    // the token plus a line feed on its input.
    EXPECT_EQ(launches[0], configuration);
    EXPECT_EQ(result.endpoint.absoluteString(), "http://localhost:7000");
    EXPECT_EQ(result.authorization, nz::RuntimeAuthorization(tokenA));
    EXPECT_EQ(result.previewGatewayPort, std::nullopt);
    EXPECT_EQ(children[0]->standardInput, tokenA + "\n");
    // The healthPath "/health/" is checked as /health, without its trailing slash.
    EXPECT_EQ(checkedURLs.back(), "http://localhost:7000/health");
}

TEST_F(ManagedProcessRuntimeProviderTests, APortAllocatorSetsThePortHostAndPortVariablesAndIsReleasedBeforeTheLaunch) {
    configuration.endpoint = URL::parse("http://user:pw@127.0.0.1:1/base?q=1").value();
    configuration.environment["PORT"] = "1";
    configuration.environment["HOST"] = "0.0.0.0";
    bool releasedBeforeLaunch = false;
    // Recorded from inside start, so it shows the reservation's state at the moment of launch.
    prepareChild = [&](ScriptedChild& child) {
        child.onStart = [&] { releasedBeforeLaunch = reservations.back()->released; };
    };
    auto made = provider(allocator(45123));
    const auto result = made->start({});
    EXPECT_TRUE(releasedBeforeLaunch);
    // Only the port changes; the user info, path and query survive.
    EXPECT_EQ(result.endpoint.absoluteString(), "http://user:pw@127.0.0.1:45123/base?q=1");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].endpoint, result.endpoint);
    // HOST and PORT are overwritten with the loopback address and the reserved port even though
    // the configuration set them; other variables stay.
    EXPECT_EQ(launches[0].environment,
              (std::map<std::string, std::string>{{"HOST", "127.0.0.1"}, {"PORT", "45123"}, {"EXTRA", "1"}}));
    EXPECT_EQ(launches[0].arguments, configuration.arguments);
    // The health path is appended to the endpoint's path, before the query.
    EXPECT_EQ(checkedURLs.back(), "http://user:pw@127.0.0.1:45123/base/health?q=1");
}

TEST_F(ManagedProcessRuntimeProviderTests, StartChecksComeInOrderAndReleaseTheReservation) {
    // The helper is checked before the token, the token before the endpoint host.
    configuration.endpoint = URL::parse("http://localhost").value();
    // With no helper file the error is helperMissing, although the endpoint is also unusable with
    // an allocator.
    std::filesystem::remove(helper);
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider(allocator(1))->start({}); }),
              ManagedRuntimeError::helperMissing(helper.string()));

    std::ofstream(helper) << "";
    // Without any execute bit, so that not even root may run it.
    std::filesystem::permissions(helper, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider(allocator(1))->start({}); }),
              ManagedRuntimeError::helperNotExecutable(helper.string()));
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);

    // The file system's and the token source's errors pass through unchanged.
    configuration.workingDirectory = URL::fileURL((helper / "work").string(), true);
    // The working directory lies below the helper file, a regular file, so creating it fails.
    EXPECT_THROW(provider(allocator(1))->start({}), std::filesystem::filesystem_error);
    configuration.workingDirectory = URL::fileURL((directory / "work" / "deeper").string(), true);
    tokens.clear();
    // The token failure comes after the working directory was created: deeper exists although
    // start threw.
    EXPECT_THROW(provider(allocator(1))->start({}), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(directory / "work" / "deeper"));

    tokens = {tokenA};
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider(allocator(1))->start({}); }),
              ManagedRuntimeError::ephemeralPortRequiresIPv4Loopback("http://localhost"));
    // localhost with an allocator is refused before the allocator is ever called, so no
    // reservation exists.
    EXPECT_TRUE(reservations.empty());

    configuration.endpoint = URL::parse("http://127.0.0.1").value();
    // A reserved port of 0 is refused, and the reservation is still released.
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider(allocator(0))->start({}); }),
              ManagedRuntimeError::invalidEphemeralPort(0));
    ASSERT_EQ(reservations.size(), 1u);
    EXPECT_TRUE(reservations[0]->released);

    prepareChild = [](ScriptedChild& child) { child.onStart = [] { throw std::runtime_error("exec format error"); }; };
    // Whatever the launch throws is wrapped as launchFailed with its message, after the
    // reservation was released.
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider(allocator(2000))->start({}); }),
              ManagedRuntimeError::launchFailed("exec format error"));
    EXPECT_TRUE(reservations.back()->released);
}

TEST_F(ManagedProcessRuntimeProviderTests, AnInvalidProcessIdentifierTerminatesTheChildAndRecordsNothing) {
    // An identifier of 0 after start means the launch cannot be tracked: the child is terminated
    // once and no helper is recorded.
    prepareChild = [](ScriptedChild& child) { child.pid = 0; };
    auto made = provider();
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { made->start({}); }),
              ManagedRuntimeError::invalidProcessIdentifier());
    EXPECT_EQ(children[0]->terminations, 1);
    EXPECT_EQ(made->health({}).phase, RuntimePhase::stopped);
}

TEST_F(ManagedProcessRuntimeProviderTests, ReuseAndReplacement) {
    auto made = provider();
    // The second start's reuse check answers healthy, so nothing new is launched and the same
    // endpoint and token come back with a startedAt no earlier than before.
    const auto first = made->start({});
    const auto again = made->start({});
    EXPECT_EQ(launches.size(), 1u);
    EXPECT_EQ(again.endpoint, first.endpoint);
    EXPECT_EQ(again.authorization, first.authorization);
    EXPECT_GE(again.startedAt, first.startedAt);

    // Running but not answering: stopped, then replaced by a helper with a new token.
    answers = {false, true};
    // The reuse check takes false, so the first child is terminated; the replacement's startup
    // check takes true and draws tokenB.
    const auto replaced = made->start({});
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->terminations, 1);
    EXPECT_EQ(replaced.authorization, nz::RuntimeAuthorization(tokenB));
    const auto health = made->health({});
    EXPECT_EQ(health.phase, RuntimePhase::ready);
    EXPECT_EQ(health.authorization, nz::RuntimeAuthorization(tokenB));

    // A helper that ended is reported stopped and replaced at the next start.
    children[1]->running = false;
    // The child is marked as having exited on its own.
    const auto ended = made->health({});
    EXPECT_EQ(ended.phase, RuntimePhase::stopped);
    EXPECT_EQ(ended.endpoint, std::nullopt);
    EXPECT_EQ(ended.authorization, std::nullopt);
    // With a third token listed, the next draw gives tokenA rather than repeating tokenB.
    tokens.push_back(tokenA);
    made->start({});
    EXPECT_EQ(children.size(), 3u);
    // An ended helper is replaced without being sent terminate.
    EXPECT_EQ(children[1]->terminations, 0);
}

TEST_F(ManagedProcessRuntimeProviderTests, FailedStartupWaitsStopTheHelper) {
    // With every health check false, start gives up after 0.1 s, names the checked URL and
    // terminates the child.
    configuration.startupTimeout = 0.1;
    healthy = false;
    auto made = provider();
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { made->start({}); }),
              ManagedRuntimeError::healthCheckTimedOut("http://127.0.0.1/health", 0.1));
    EXPECT_EQ(children[0]->terminations, 1);
    EXPECT_EQ(made->health({}).phase, RuntimePhase::stopped);

    prepareChild = [](ScriptedChild& child) {
        child.status = 3;
        child.exitsRightAway = true;
    };
    // The child stops before any answer: processExited carries its status 3, and an exited child
    // is not terminated.
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { made->start({}); }), ManagedRuntimeError::processExited(3));
    EXPECT_EQ(children[1]->terminations, 0);
    EXPECT_EQ(made->health({}).phase, RuntimePhase::stopped);

    // Cancelled while waiting: the new helper is stopped too.
    prepareChild = nullptr;
    std::stop_source cancelled;
    cancelled.request_stop();
    // A token cancelled beforehand still lets the launch happen; the health wait then throws
    // CancellationError and the new child is terminated.
    EXPECT_THROW(made->start(cancelled.get_token()), nz::CancellationError);
    EXPECT_EQ(children[2]->terminations, 1);
    EXPECT_EQ(made->health({}).phase, RuntimePhase::stopped);
}

TEST_F(ManagedProcessRuntimeProviderTests, ACancelledReuseCheckLeavesTheHelperAlone) {
    auto made = provider();
    made->start({});
    std::stop_source cancelled;
    cancelled.request_stop();
    // Here cancellation hits the reuse check of a running helper: the error propagates, but the
    // helper is neither terminated nor replaced.
    EXPECT_THROW(made->start(cancelled.get_token()), nz::CancellationError);
    EXPECT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0]->terminations, 0);
    EXPECT_EQ(made->health({}).phase, RuntimePhase::ready);
}

TEST_F(ManagedProcessRuntimeProviderTests, StopWaitsForTheExitAndNeverKills) {
    configuration.shutdownTimeout = 0.1;
    auto made = provider();
    // With nothing owned, stop returns at once with a nonzero timestamp.
    const auto nothingOwned = made->stop({});
    EXPECT_GT(nothingOwned.stoppedAt.time_since_epoch().count(), 0);

    made->start({});
    children[0]->exitsWhenTerminated = false;
    // The child ignores terminate, so stop waits 0.1 s and throws with identifier 4242; the child
    // stays owned and ready and is not killed.
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { made->stop({}); }), ManagedRuntimeError::stopTimedOut(4242, 0.1));
    EXPECT_EQ(children[0]->terminations, 1);
    EXPECT_TRUE(children[0]->running);
    EXPECT_EQ(made->health({}).phase, RuntimePhase::ready);

    children[0]->exitsWhenTerminated = true;
    made->stop({});
    // A second stop sends terminate again, and this time the child exits.
    EXPECT_EQ(children[0]->terminations, 2);
    EXPECT_EQ(made->health({}).phase, RuntimePhase::stopped);
}

TEST_F(ManagedProcessRuntimeProviderTests, AChangedProcessIdentifierIsNoLongerOurs) {
    auto [made, child] = started();
    // The same object now reports another identifier; health, start and stop each throw
    // processOwnershipChanged with the old and new values, and none signals the process.
    child->pid = 999;
    const auto changed = ManagedRuntimeError::processOwnershipChanged(4242, 999);
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { made->health({}); }), changed);
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { made->start({}); }), changed);
    EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { made->stop({}); }), changed);
    EXPECT_EQ(child->terminations, 0);
}

TEST_F(ManagedProcessRuntimeProviderTests, ChunksBecomeNumberedLinesAtTheirLevel) {
    auto [made, child] = started();
    // Each chunk is split on its own: \r\n and \n end lines and blank lines between breaks are
    // dropped, yet the error chunk made only of breaks is kept whole as one message. A partial
    // line is not joined with the next chunk, so "half a li" and "ne" stay apart.
    child->print(RuntimeLogLevel::info, "a\r\nb\n");
    child->print(RuntimeLogLevel::error, "\n\r\n");
    child->print(RuntimeLogLevel::info, "half a li");
    // The multi-byte separator sequences and the vertical tab end lines too, giving x, y and z.
    child->print(RuntimeLogLevel::info, "ne\n\n\nx\xE2\x80\xA8y\xC2\x85z\x0B");
    // The invalid byte is replaced by the three-byte replacement sequence.
    child->print(RuntimeLogLevel::error, "bad \xFF byte");
    const auto events = made->retainedLogSnapshot();
    EXPECT_EQ(messages(events), (std::vector<std::string>{"a", "b", "\n\r\n", "half a li", "ne", "x", "y", "z",
                                                          "bad \xEF\xBF\xBD byte"}));
    const RuntimeLogLevel levels[] = {RuntimeLogLevel::info, RuntimeLogLevel::info, RuntimeLogLevel::error,
                                      RuntimeLogLevel::info, RuntimeLogLevel::info, RuntimeLogLevel::info,
                                      RuntimeLogLevel::info, RuntimeLogLevel::info, RuntimeLogLevel::error};
    ASSERT_EQ(events.size(), std::size(levels));
    for (std::size_t index = 0; index < events.size(); ++index) {
        // One cursor per line, numbered from 1 in arrival order across both levels.
        EXPECT_EQ(events[index].cursor.value, std::to_string(index + 1));
        EXPECT_EQ(events[index].level, levels[index]) << index;
    }
}

TEST_F(ManagedProcessRuntimeProviderTests, AnOverlongLineKeepsItsEndAndEvictsEverythingOlder) {
    auto [made, child] = started();
    child->print(RuntimeLogLevel::info, "older\n");
    std::string line(600000, ' ');
    for (std::size_t index = 0; index < line.size(); ++index) line[index] = static_cast<char>('a' + index % 26);
    // One line larger than the whole limit keeps only its last 524288 bytes, which fill the limit,
    // so "older" is evicted; the line still takes the next cursor, 2.
    child->print(RuntimeLogLevel::info, line);
    const auto events = made->retainedLogSnapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, line.substr(600000 - 524288));
    EXPECT_EQ(events[0].cursor.value, "2");
}

TEST_F(ManagedProcessRuntimeProviderTests, RetentionCountsMessageBytesAndKeepsTheNewest) {
    configuration.maximumLogBytes = 10;
    auto [made, child] = started();
    // "e" acute is two bytes: cutting 11 bytes to 10 falls inside the first one, which goes whole.
    // clang-format off
    child->print(RuntimeLogLevel::info, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "a");
    EXPECT_EQ(messages(made->retainedLogSnapshot()), (std::vector<std::string>{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "a"}));

    // The trimmed first line is 9 bytes and "1" is 1, exactly 10, so both stay.
    child->print(RuntimeLogLevel::info, "1\n");
    EXPECT_EQ(messages(made->retainedLogSnapshot()), (std::vector<std::string>{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "a", "1"}));
    // clang-format on
    // Exactly at the limit nothing more goes.
    child->print(RuntimeLogLevel::info, "12345\n6789\n");
    // 9 + 1 + 5 + 4 = 19 bytes; evicting the 9-byte line leaves exactly 10.
    EXPECT_EQ(messages(made->retainedLogSnapshot()), (std::vector<std::string>{"1", "12345", "6789"}));
    // Ten more bytes make 20, so all three older lines go; this is the fifth line ever, cursor 5.
    child->print(RuntimeLogLevel::info, "0123456789");
    const auto events = made->retainedLogSnapshot();
    EXPECT_EQ(messages(events), (std::vector<std::string>{"0123456789"}));
    EXPECT_EQ(events[0].cursor.value, "5");
}

// Drains what a stream already holds: with the stop requested beforehand, next hands out buffered
// events, and the loop ends when it returns nothing or throws CancellationError.
std::vector<RuntimeLogEvent> buffered(const std::shared_ptr<nz::EventStream<RuntimeLogEvent>>& stream) {
    std::stop_source stop;
    stop.request_stop();
    std::vector<RuntimeLogEvent> events;
    try {
        while (auto event = stream->next(stop.get_token())) events.push_back(*event);
    } catch (const nz::CancellationError&) {
        // Nothing more buffered.
    }
    return events;
}

std::vector<std::string> cursors(const std::vector<RuntimeLogEvent>& events) {
    std::vector<std::string> result;
    for (const auto& event : events) result.push_back(event.cursor.value);
    return result;
}

TEST_F(ManagedProcessRuntimeProviderTests, StreamsReplayAfterTheCursorThenFollow) {
    auto [made, child] = started();
    for (int line = 1; line <= 10; ++line) child->print(RuntimeLogLevel::info, "line " + std::to_string(line));
    const std::vector<std::string> all{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    // A cursor replays only later events; "+7" reads as 7, while a negative, non-numeric,
    // space-padded or overflowing cursor replays everything, as no cursor does. "10" is the last
    // event, so nothing is replayed.
    const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
        {std::nullopt, all},
        {"7", {"8", "9", "10"}},
        {"+7", {"8", "9", "10"}},
        {"10", {}},
        {"-3", all},
        {"seven", all},
        {"7 ", all},
        {"99999999999999999999", all},
    };
    std::vector<std::shared_ptr<nz::EventStream<RuntimeLogEvent>>> streams;
    for (const auto& [cursor, expected] : cases) {
        streams.push_back(made->logs(cursor ? std::optional(RuntimeLogCursor{*cursor}) : std::nullopt));
        EXPECT_EQ(cursors(buffered(streams.back())), expected) << cursor.value_or("none");
    }
    // Every stream, whatever it replayed, then follows the new event, and none has ended.
    child->print(RuntimeLogLevel::error, "live\n");
    for (const auto& stream : streams) {
        const auto live = buffered(stream);
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].message, "live");
        EXPECT_EQ(live[0].level, RuntimeLogLevel::error);
        EXPECT_FALSE(stream->ended());
    }
}

TEST_F(ManagedProcessRuntimeProviderTests, AStreamKeepsTheNewestEventsForASlowConsumer) {
    auto [made, child] = started();
    const auto stream = made->logs(std::nullopt);
    // The stream buffers at most 512 events and drops the oldest: of 600 lines, cursors 89 to 600
    // remain, while the retained log, far under its byte limit, keeps all 600.
    for (int line = 1; line <= 600; ++line) child->print(RuntimeLogLevel::info, std::to_string(line));
    const auto events = buffered(stream);
    ASSERT_EQ(events.size(), 512u);
    EXPECT_EQ(events.front().cursor.value, "89");
    EXPECT_EQ(events.back().cursor.value, "600");
    EXPECT_EQ(made->retainedLogSnapshot().size(), 600u);
}

TEST_F(ManagedProcessRuntimeProviderTests, TheLogOutlivesLaunches) {
    auto [made, first] = started();
    first->print(RuntimeLogLevel::info, "first helper");
    // stop and start replace the child but keep the provider's log; the second helper's line is
    // numbered 2, right after the first's.
    made->stop({});
    made->start({});
    ASSERT_EQ(children.size(), 2u);
    children[1]->print(RuntimeLogLevel::info, "second helper");
    const auto events = made->retainedLogSnapshot();
    EXPECT_EQ(messages(events), (std::vector<std::string>{"first helper", "second helper"}));
    EXPECT_EQ(events[1].cursor.value, "2");
}

}  // namespace
