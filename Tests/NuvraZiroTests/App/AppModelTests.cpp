/*
 * Tests AppModel through fake collaborators on the GLib main loop. The tests cover how it reads
 * build and version from the bundle, takes the provider road or the commercial road, starts or
 * reuses the runtime and turns its answers into a presentation state, and how it handles
 * overlapping bootstraps, the setup form, update checks and the GitHub device flow. Each test
 * builds a model with AppModel::make from collaborators() plus the fakes it needs, starts a
 * MainTask, and drives the loop with runUntilDone or runMainLoopUntil before reading the model's
 * observable values. Gates hold a fake call open so that a second operation can begin while the
 * first still runs.
 */
#include "App/AppModel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeAppModelCollaborators.hpp"
#include "FakeGitHub.hpp"
#include "FakeRuntimePreparer.hpp"
#include "FakeRuntimeProvider.hpp"
#include "FakeUpdateChecker.hpp"
#include "Gate.hpp"
#include "MainLoop.hpp"
#include "Onboarding/CommercialRuntimePreparationError.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Updates/ManualUpdateError.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace nz {
namespace {

using test::FakeGitHub;
using test::FakeRuntimePreparer;
using test::FakeRuntimeProvider;
using test::FakeUpdateChecker;
using test::Gate;
using test::runMainLoopUntil;
using test::runUntilDone;
using Outcome = AppModel::GitHubDeviceFlowOutcome;

// Turns a test literal into a URL or throws, so a mistyped literal fails the test at once instead
// of leaving an empty optional to dereference.
URL url(const std::string& text) {
    auto parsed = URL::parse(text);
    if (!parsed) throw std::invalid_argument("bad test URL " + text);
    return *parsed;
}

// A 43-character authorization filled with one character; tests tell tokens apart by that
// character, for example 's' from a start result and 'h' from a health answer.
RuntimeAuthorization token(char fill) { return RuntimeAuthorization(std::string(43, fill)); }

// The endpoint most fake health answers carry; it passes the model's loopback check, which
// OnlyLoopbackHTTPEndpointsAreShown covers case by case.
const URL loopback = url("http://127.0.0.1:4999/");
// The recovery suggestion expected for runtime failures that offer no release page;
// installSuggestion and releasePage go together for a missing or unsupported tool.
const char* const checkSuggestion = "Runtimeの状態を確認して、もう一度試してください。";
const char* const installSuggestion = "Appleの署名済みパッケージをインストールして、もう一度試してください。";
const char* const releasePage = "https://github.com/apple/container/releases/latest";

// A snapshot with a workspace folder, which the commercial road treats as a finished setup: the
// model then goes on to prepare a provider instead of showing the form.
CommercialOnboardingSnapshot completeSnapshot() {
    CommercialOnboardingSnapshot snapshot;
    snapshot.workspaceURL = url("file:///home/user/work/");
    return snapshot;
}

// A setup without workspace folder, with a token stored.
CommercialOnboardingSnapshot incompleteSnapshot(bool updatesLocalMain = true) {
    CommercialOnboardingSnapshot snapshot;
    snapshot.credentials.githubTokenConfigured = true;
    snapshot.updatesLocalMain = updatesLocalMain;
    return snapshot;
}

// Reads the failure from the model's current presentation state and throws on any other state, so
// a test that expects an error fails clearly instead of reading garbage.
RuntimeFailure failureOf(const AppModel& model) {
    const auto* error = model.runtimeState()->as<RuntimePresentationState::Error>();
    if (!error) throw std::logic_error("the model shows no error");
    return error->failure;
}

class AppModelTests : public ::testing::Test {
protected:
    // Worker threads started by main tasks are joined first, then the loop runs for 20 ms so that
    // callbacks they posted run inside this test and not the next.
    void TearDown() override {
        joinMainTaskWorkers();
        test::runMainLoopFor(20ms);
    }

    // Collaborators whose factories must not be reached unless a test sets them, on the default
    // GitHub host; the device flow's waits are recorded. No collaborator is given.
    AppModel::Collaborators collaborators(json info = json::object()) {
        auto result = test::fakeAppModelCollaborators();
        result.bundle = Bundle("/nonexistent-bundle", std::move(info));
        result.settings = AppSettings{};
        // Records each wait the device flow asks for, in seconds, and sleeps only waitDuration
        // instead, so a flow with 5 s intervals finishes in milliseconds; waitsMutex guards the
        // vector between the flow and the test that reads it.
        result.deviceFlowWait = [this](double seconds) {
            std::lock_guard lock(waitsMutex);
            waits.push_back(seconds);
            return std::chrono::steady_clock::duration(waitDuration);
        };
        return result;
    }

    // The provider road: a build that is not commercial, given the fake provider.
    std::shared_ptr<AppModel> providerModel() {
        auto given = collaborators();
        given.runtimeProvider = provider;
        given.currentBuild = 57;
        given.currentVersion = "1.2.3";
        // No configured workbench URL and both flags false: the road that uses the given
        // runtimeProvider and, as UpdateChecksRunOnlyInADistributionBuildAndOneAtATime shows,
        // never runs an update check.
        return AppModel::make({std::nullopt, false, false}, std::move(given));
    }
    // The commercial road with the fake preparer.
    std::shared_ptr<AppModel> commercialModel() {
        auto given = collaborators();
        given.commercialRuntime = preparer;
        given.updateChecker = checker;
        given.currentBuild = 57;
        given.currentVersion = "1.2.3";
        // Both flags true: the road that uses the given preparer and updateChecker; the model
        // starts with no provider until the preparer returns one.
        return AppModel::make({std::nullopt, true, true}, std::move(given));
    }

    // Bootstraps and runs the loop until its task ends.
    void bootstrapToEnd(AppModel& model) {
        // bootstrap() returns no task when the model decides the screen at once, for example for a
        // configured workbench or a preparer that failed to build; this helper requires a task and
        // waits for it to finish.
        auto task = model.bootstrap();
        ASSERT_TRUE(task.has_value());
        ASSERT_TRUE(runUntilDone(*task));
    }

    // Shared with the models the helpers build, so a test can set answers on the fakes before or
    // after make() and count their calls afterwards.
    std::shared_ptr<FakeRuntimeProvider> provider = std::make_shared<FakeRuntimeProvider>();
    std::shared_ptr<FakeRuntimePreparer> preparer = std::make_shared<FakeRuntimePreparer>();
    std::shared_ptr<FakeUpdateChecker> checker = std::make_shared<FakeUpdateChecker>();
    std::mutex waitsMutex;
    std::vector<double> waits;
    // 1 ms by default; a test raises it to keep the device flow inside a wait long enough to
    // cancel it.
    std::chrono::milliseconds waitDuration{1};
};

// MARK: Construction

TEST_F(AppModelTests, BuildNumberIsASignedDecimalOrZero) {
    // Only a JSON string counts: an optional sign, then decimal digits filling the whole text. A
    // fraction, empty text, a trailing space, a JSON number, or a value past INT64_MAX all give 0.
    // For example, "9223372036854775808" is one more than INT64_MAX and reads as 0.
    const struct {
        json value;
        std::int64_t build;
    } cases[] = {
        // clang-format off
        {"57", 57}, {"+57", 57}, {"-3", -3}, {"1.2", 0}, {"", 0}, {"57 ", 0},
        {"9223372036854775808", 0}, {"9223372036854775807", INT64_MAX}, {57, 0},
        // clang-format on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppModel::buildNumber(Bundle("/nonexistent", {{"CFBundleVersion", c.value}})), c.build)
            << c.value.dump();
    }
    EXPECT_EQ(AppModel::buildNumber(Bundle("/nonexistent", json::object())), 0);

    // "+12" reads as build 12; an empty short version string is kept as empty, while a missing one
    // gives "unknown".
    auto given = collaborators({{"CFBundleVersion", "+12"}, {"CFBundleShortVersionString", ""}});
    given.runtimeProvider = provider;
    auto model = AppModel::make({std::nullopt, false, false}, given);
    EXPECT_EQ(model->currentBuild(), 12);
    EXPECT_EQ(model->currentVersion(), "");
    given = collaborators();
    given.runtimeProvider = provider;
    EXPECT_EQ(AppModel::make({std::nullopt, false, false}, given)->currentVersion(), "unknown");
}

// The factory is called once per make, with the tool's location: the default path when no setting
// names one, and the setting's path otherwise.
TEST_F(AppModelTests, TheCommercialRoadLocatesTheToolAndBuildsThePreparerOnce) {
    auto given = collaborators();
    given.updateChecker = checker;
    std::vector<std::string> toolPaths;
    given.makeCommercialRuntime = [&](const Bundle&, const URL& containerCLIURL) {
        toolPaths.push_back(containerCLIURL.path());
        return std::shared_ptr<CommercialRuntimePreparing>(preparer);
    };
    auto searched = AppModel::make({std::nullopt, true, true}, given);
    EXPECT_EQ(searched->commercialRuntime(), preparer);
    EXPECT_FALSE(searched->commercialRuntimeInitializationFailure());

    given.settings.containerCLIPath = "/opt/stand-in/container";
    AppModel::make({std::nullopt, true, true}, given);
    EXPECT_EQ(toolPaths, (std::vector<std::string>{"/usr/local/bin/container", "/opt/stand-in/container"}));
    EXPECT_EQ(preparer->loadCalls, 0);  // construction does no runtime work
}

// The failing factory runs once, at construction; every later bootstrap shows the stored failure
// without a task and without trying to build the preparer again.
TEST_F(AppModelTests, AFailedPreparerIsShownByEveryBootstrapWithoutPreparing) {
    auto given = collaborators();
    given.updateChecker = checker;
    int builds = 0;
    given.makeCommercialRuntime = [&](const Bundle&, const URL&) -> std::shared_ptr<CommercialRuntimePreparing> {
        ++builds;
        throw AppleContainerRuntimeError::containerCLIMissing("/usr/local/bin/container");
    };
    auto model = AppModel::make({std::nullopt, true, true}, given);
    ASSERT_TRUE(model->commercialRuntimeInitializationFailure());

    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(model->bootstrap().has_value());
        const auto failure = failureOf(*model);
        EXPECT_EQ(failure, *model->commercialRuntimeInitializationFailure());
        EXPECT_EQ(failure.title, "Runtimeを開始できません");
        EXPECT_EQ(failure.message,
                  AppleContainerRuntimeError::containerCLIMissing("/usr/local/bin/container").description());
        EXPECT_EQ(failure.recoverySuggestion, installSuggestion);
        EXPECT_EQ(failure.recoveryURL, url(releasePage));
    }
    EXPECT_EQ(builds, 1);
}

// The commercial road without a preparer, even with a provider given, and the provider road whose
// factory returns null both fail at bootstrap without a task, with bundledRuntimeUnavailable and
// no recovery link.
TEST_F(AppModelTests, RoadsWithoutTheirCollaboratorShowTheBundledRuntimeFailure) {
    const auto unavailable = CommercialRuntimePreparationError::bundledRuntimeUnavailable().description();
    // Commercial road, a provider given but no preparer.
    auto given = collaborators();
    given.runtimeProvider = provider;
    given.updateChecker = checker;
    auto commercial = AppModel::make({std::nullopt, true, true}, given);
    EXPECT_FALSE(commercial->bootstrap().has_value());
    EXPECT_EQ(failureOf(*commercial).message, unavailable);
    EXPECT_EQ(failureOf(*commercial).recoveryURL, std::nullopt);

    given = collaborators();
    given.makeManagedRuntimeProvider = [] { return std::shared_ptr<RuntimeProvider>(); };
    auto managed = AppModel::make({std::nullopt, false, false}, given);
    EXPECT_FALSE(managed->bootstrap().has_value());
    EXPECT_EQ(failureOf(*managed).message, unavailable);
}

// On the provider road a configured URL is ready at once, with no health call and no preview port;
// on the commercial road the URL is ignored, and the bootstrap ends on the setup form for an empty
// snapshot.
TEST_F(AppModelTests, AConfiguredWorkbenchIsReadyAtOnceOnlyOutsideTheCommercialBuild) {
    const auto address = url("http://localhost:8080/");
    auto given = collaborators();
    given.makeManagedRuntimeProvider = [this] { return std::shared_ptr<RuntimeProvider>(provider); };
    auto model = AppModel::make({address, false, false}, given);
    EXPECT_TRUE(model->usesConfiguredWorkbenchURL());
    EXPECT_FALSE(model->bootstrap().has_value());
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::ready(address, std::nullopt));
    EXPECT_EQ(*model->previewGatewayPort(), std::nullopt);
    EXPECT_EQ(provider->healthCalls, 0);

    preparer->onLoad = [] { return CommercialOnboardingSnapshot{}; };
    given = collaborators();
    given.commercialRuntime = preparer;
    given.updateChecker = checker;
    auto commercial = AppModel::make({address, true, true}, given);
    EXPECT_FALSE(commercial->usesConfiguredWorkbenchURL());
    bootstrapToEnd(*commercial);
    EXPECT_EQ(*commercial->runtimeState(), RuntimePresentationState::setup({}));
}

// MARK: Starting the runtime

TEST_F(AppModelTests, AReadyRuntimeIsShownWithoutAStartAndWithExactlyItsHealthAnswer) {
    // Health answers ready with an endpoint, so the model does not start the runtime. Port 1234,
    // set before the bootstrap, is replaced by the health answer's empty port, and the model asks
    // for health exactly once.
    provider->answerHealth({FakeRuntimeProvider::health(RuntimePhase::ready, loopback)});
    auto model = providerModel();
    model->runtimeDidBecomeReady(loopback, std::nullopt, 1234);  // a port left from an earlier start
    bootstrapToEnd(*model);
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::ready(loopback, std::nullopt));
    EXPECT_EQ(*model->previewGatewayPort(), std::nullopt);
    EXPECT_EQ(provider->startCalls, 0);
    EXPECT_EQ(provider->healthCalls, 1);
    EXPECT_EQ(provider->stopCalls + provider->logsCalls, 0);
}

// When the first health answer is not usable, the model starts the runtime and then asks for
// health again. Endpoint, token and port each come from the second answer when it has one and from
// the start result otherwise, each on its own. In the first case the second answer has nothing, so
// the start's endpoint, token 's' and port 6000 are shown, not the first answer's token or port
// 7000. In the second case the endpoint and token 'h' come from health, and port 6000 from the
// start.
TEST_F(AppModelTests, AfterAStartEachFieldFallsBackToTheStartResultOnItsOwn) {
    const auto started = RuntimeStartResult{url("http://127.0.0.1:5555/"), token('s'), 6000, {}};
    const struct {
        const char* name;
        RuntimeHealth first;
        RuntimeHealth afterStart;
        RuntimePresentationState state;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"ready without endpoint is started",
         FakeRuntimeProvider::health(RuntimePhase::ready, std::nullopt, token('h'), 7000),
         FakeRuntimeProvider::health(RuntimePhase::ready),
         RuntimePresentationState::ready(started.endpoint, token('s')), 6000},
        {"own endpoint, start's port", FakeRuntimeProvider::health(RuntimePhase::stopped),
         FakeRuntimeProvider::health(RuntimePhase::ready, loopback, token('h')),
         RuntimePresentationState::ready(loopback, token('h')), 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider = std::make_shared<FakeRuntimeProvider>();
        provider->answerHealth({c.first, c.afterStart});
        provider->answerStart(started);
        auto model = providerModel();
        bootstrapToEnd(*model);
        EXPECT_EQ(*model->runtimeState(), c.state);
        EXPECT_EQ(*model->previewGatewayPort(), c.port);
        EXPECT_EQ(provider->startCalls, 1);
        EXPECT_EQ(provider->healthCalls, 2);
    }
}

// Starting then degraded after the start is a failure whose message names the phase, with
// checkSuggestion and no link.
TEST_F(AppModelTests, APhaseOtherThanReadyAfterTheStartIsAnError) {
    provider->answerHealth({FakeRuntimeProvider::health(RuntimePhase::starting),
                            FakeRuntimeProvider::health(RuntimePhase::degraded, loopback)});
    provider->answerStart({loopback, token('s'), std::nullopt, {}});
    auto model = providerModel();
    bootstrapToEnd(*model);
    EXPECT_EQ(failureOf(*model),
              (RuntimeFailure{"Runtimeを開始できません", "Runtime started but health remained degraded",
                              checkSuggestion, std::nullopt}));
}

TEST_F(AppModelTests, OnlyLoopbackHTTPEndpointsAreShown) {
    const struct {
        const char* endpoint;
        bool accepted;
    } cases[] = {
        {"http://192.168.64.2:4999/", false}, {"http://127.0.0.2:4999/", false}, {"HTTP://LOCALHOST:4999/", true},
        {"https://127.0.0.1:4999/", true},    {"http://[::1]:4999/", true},      {"ws://127.0.0.1:4999/", false},
        {"file:///tmp/workbench", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        for (const bool afterStart : {false, true}) {
            provider = std::make_shared<FakeRuntimeProvider>();
            if (afterStart) {
                provider->answerHealth({FakeRuntimeProvider::health(RuntimePhase::stopped),
                                        FakeRuntimeProvider::health(RuntimePhase::ready)});
                provider->answerStart({url(c.endpoint), std::nullopt, std::nullopt, {}});
            } else {
                provider->answerHealth({FakeRuntimeProvider::health(RuntimePhase::ready, url(c.endpoint))});
            }
            auto model = providerModel();
            bootstrapToEnd(*model);
            if (c.accepted) {
                EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::ready(url(c.endpoint), std::nullopt));
            } else {
                EXPECT_EQ(failureOf(*model).message,
                          std::string("Runtime returned a non-loopback endpoint: ") + c.endpoint);
                EXPECT_EQ(failureOf(*model).recoveryURL, std::nullopt);
            }
        }
    }
}

// Of these four tool errors, only a missing tool and an unsupported version give installSuggestion
// and the release page; the others give checkSuggestion with no link, and the message is the
// error's description in every case.
TEST_F(AppModelTests, OnlyAMissingOrUnsupportedToolOffersTheReleasePage) {
    const struct {
        AppleContainerRuntimeError error;
        bool link;
    } cases[] = {
        {AppleContainerRuntimeError::containerCLIMissing("/usr/local/bin/container"), true},
        {AppleContainerRuntimeError::unsupportedVersion("0.9.0", ">=1.2.0"), true},
        {AppleContainerRuntimeError::containerCLINotExecutable("/usr/local/bin/container"), false},
        {AppleContainerRuntimeError::serviceStopped("stopped"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.description());
        provider = std::make_shared<FakeRuntimeProvider>();
        provider->answerHealth({FakeRuntimeProvider::health(RuntimePhase::stopped)});
        const auto error = c.error;
        provider->answerStartWith([error](std::stop_token) -> RuntimeStartResult { throw error; });
        auto model = providerModel();
        bootstrapToEnd(*model);
        const auto failure = failureOf(*model);
        EXPECT_EQ(failure.message, c.error.description());
        EXPECT_EQ(failure.recoverySuggestion, c.link ? installSuggestion : checkSuggestion);
        EXPECT_EQ(failure.recoveryURL, c.link ? std::optional<URL>(url(releasePage)) : std::nullopt);
    }
    // The static form speaks of the same page.
    EXPECT_EQ(AppModel::presentationFailure(AppleContainerRuntimeError::containerCLIMissing("/x")).recoveryURL,
              url(releasePage));
    EXPECT_EQ(AppModel::presentationFailure(std::runtime_error("plain")).message, "plain");
}

TEST_F(AppModelTests, TheMainLoopKeepsRunningWhileTheProviderStarts) {
    provider->answerHealth({FakeRuntimeProvider::health(RuntimePhase::stopped),
                            FakeRuntimeProvider::health(RuntimePhase::ready, loopback)});
    // The start sleeps 2 s on whatever thread runs it; if it ran on the main loop, the timer below
    // would see a gap of about 2 s.
    provider->answerStartWith([](std::stop_token) {
        std::this_thread::sleep_for(2s);
        return RuntimeStartResult{loopback, std::nullopt, std::nullopt, {}};
    });
    auto model = providerModel();

    struct Ticks {
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration largestGap{};
    } ticks;
    // A 10 ms timer records the largest gap between its ticks, which must stay under 1 s while the
    // start sleeps. It points at ticks in this frame, so it is removed right after the bootstrap,
    // before ticks goes out of scope.
    const guint timer = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto* ticks = static_cast<Ticks*>(data);
            const auto now = std::chrono::steady_clock::now();
            ticks->largestGap = std::max(ticks->largestGap, now - ticks->last);
            ticks->last = now;
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    bootstrapToEnd(*model);
    g_source_remove(timer);
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::ready(loopback, std::nullopt));
    EXPECT_LT(ticks.largestGap, 1s);
}

// MARK: The commercial bootstrap

TEST_F(AppModelTests, AnIncompleteSetupShowsTheFormAndPreparesNothing) {
    // The snapshot without a workspace folder: the form shows exactly this snapshot, and prepare
    // is never called.
    const CommercialOnboardingSnapshot stored = incompleteSnapshot(false);
    preparer->onLoad = [stored] { return stored; };
    auto model = commercialModel();
    bootstrapToEnd(*model);
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::setup(stored));
    EXPECT_EQ(preparer->prepareCalls, 0);
}

// The first load waits on a gate and ignores its stop token. The second bootstrap cancels the
// first at once and finishes ready. When the first load is released and returns an empty snapshot,
// which alone would show the form, the screen stays ready and the model keeps the second task as
// its bootstrap.
TEST_F(AppModelTests, OnlyTheSecondOfTwoQuickBootstrapsDecidesTheScreen) {
    Gate firstLoad;
    std::atomic<int> loads{0};
    preparer->onLoad = [&] {
        if (++loads == 1) {
            firstLoad.wait();  // a load that does not watch the stop
            return CommercialOnboardingSnapshot{};
        }
        return completeSnapshot();
    };
    preparer->onPrepare = [this](std::stop_token) { return std::shared_ptr<RuntimeProvider>(provider); };
    provider->answerHealth({FakeRuntimeProvider::health(RuntimePhase::ready, loopback, token('a'))});
    auto model = commercialModel();

    auto first = model->bootstrap();
    ASSERT_TRUE(runMainLoopUntil([&] { return firstLoad.waiting() == 1; }));
    auto second = model->bootstrap();
    EXPECT_TRUE(first->isCancelled());
    ASSERT_TRUE(runUntilDone(*second));
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::ready(loopback, token('a')));

    firstLoad.open();
    ASSERT_TRUE(runUntilDone(*first));
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::ready(loopback, token('a')));
    EXPECT_EQ(model->bootstrapTask(), second);
}

TEST_F(AppModelTests, ACancelledBootstrapWhoseCallFailsLeavesTheScreenToTheNewOne) {
    std::atomic<int> prepares{0};
    Gate firstPrepare;
    preparer->onLoad = [] { return completeSnapshot(); };
    // The first prepare waits on its gate with its stop token and the gate is never opened, so it
    // ends only when the second bootstrap cancels it; its throw must then not replace the ready
    // state set by the second bootstrap.
    preparer->onPrepare = [&](std::stop_token stop) -> std::shared_ptr<RuntimeProvider> {
        if (++prepares == 1) {
            firstPrepare.wait(stop);
            throw std::runtime_error("interrupted renewal");
        }
        return provider;
    };
    provider->answerHealth({FakeRuntimeProvider::health(RuntimePhase::ready, loopback)});
    auto model = commercialModel();
    auto first = model->bootstrap();
    ASSERT_TRUE(runMainLoopUntil([&] { return firstPrepare.waiting() == 1; }));
    auto second = model->bootstrap();
    ASSERT_TRUE(runUntilDone(*first));
    ASSERT_TRUE(runUntilDone(*second));
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::ready(loopback, std::nullopt));
}

TEST_F(AppModelTests, ARetryReadsTheSetupAgainAndReusesTheHeldProvider) {
    preparer->onLoad = [] { return completeSnapshot(); };
    preparer->onPrepare = [this](std::stop_token) { return std::shared_ptr<RuntimeProvider>(provider); };
    // The first health call throws and the second answers ready, so the first bootstrap fails
    // after prepare has already handed over the provider.
    provider->answerHealthWith({
        [](std::stop_token) -> RuntimeHealth { throw AppleContainerRuntimeError::serviceStopped("down"); },
        [](std::stop_token) { return FakeRuntimeProvider::health(RuntimePhase::ready, loopback); },
    });
    auto model = commercialModel();
    bootstrapToEnd(*model);
    EXPECT_EQ(failureOf(*model).message, AppleContainerRuntimeError::serviceStopped("down").description());
    EXPECT_EQ(model->runtimeProvider(), provider);

    // The retry loads the setup again but keeps the provider from the first bootstrap, so loads
    // count 2 and prepares 1, while health is asked once per bootstrap.
    bootstrapToEnd(*model);
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::ready(loopback, std::nullopt));
    EXPECT_EQ(preparer->loadCalls, 2);
    EXPECT_EQ(preparer->prepareCalls, 1);
    EXPECT_EQ(provider->healthCalls, 2);

    // A setup that is no longer complete brings the form back, provider or not.
    preparer->onLoad = [] { return CommercialOnboardingSnapshot{}; };
    bootstrapToEnd(*model);
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::setup({}));
}

TEST_F(AppModelTests, APreparationErrorIsShownAndTheNextBootstrapPreparesAgain) {
    std::atomic<int> prepares{0};
    preparer->onLoad = [] { return completeSnapshot(); };
    // Only the first prepare throws: the error is shown and no provider is held, so the next
    // bootstrap must prepare again and reaches ready with two prepares.
    preparer->onPrepare = [&](std::stop_token) -> std::shared_ptr<RuntimeProvider> {
        if (++prepares == 1) throw CommercialRuntimePreparationError::credentialUnavailable();
        return provider;
    };
    provider->answerHealth({FakeRuntimeProvider::health(RuntimePhase::ready, loopback)});
    auto model = commercialModel();
    bootstrapToEnd(*model);
    EXPECT_EQ(failureOf(*model).message, CommercialRuntimePreparationError::credentialUnavailable().description());
    EXPECT_EQ(model->runtimeProvider(), nullptr);
    bootstrapToEnd(*model);
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::ready(loopback, std::nullopt));
    EXPECT_EQ(prepares, 2);
}

// Health carries port 6100. The observers record the order of announcements: the bootstrap's own
// state change, then the port, then ready, so the port is known before the screen becomes ready. A
// second bootstrap, held in its load, shows preparing but keeps port 6100.
TEST_F(AppModelTests, ThePreviewPortOutlivesANewBootstrap) {
    Gate secondLoad;
    std::atomic<int> loads{0};
    preparer->onLoad = [&] {
        if (++loads == 2) secondLoad.wait();
        return completeSnapshot();
    };
    preparer->onPrepare = [this](std::stop_token) { return std::shared_ptr<RuntimeProvider>(provider); };
    provider->answerHealth({FakeRuntimeProvider::health(RuntimePhase::ready, loopback, token('a'), 6100)});
    auto model = commercialModel();
    std::vector<std::string> announced;
    model->previewGatewayPort().observe([&](const auto&) { announced.push_back("port"); });
    model->runtimeState().observe([&](const auto&) { announced.push_back("state"); });
    bootstrapToEnd(*model);
    EXPECT_EQ(announced, (std::vector<std::string>{"state", "port", "state"}));  // port before ready

    auto second = model->bootstrap();
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::preparing());
    EXPECT_EQ(*model->previewGatewayPort(), 6100);
    secondLoad.open();
    ASSERT_TRUE(runUntilDone(*second));
}

// The empty load waits on the gate while the only owner of the model lets it go; the weak pointer
// confirms the running task does not keep it alive. After the gate opens, the task must still end
// without an exception.
TEST_F(AppModelTests, NoBootstrapTaskChangesAModelThatIsGone) {
    Gate load;
    preparer->onLoad = [&] {
        load.wait();
        return CommercialOnboardingSnapshot{};
    };
    auto model = commercialModel();
    auto task = model->bootstrap();
    ASSERT_TRUE(runMainLoopUntil([&] { return load.waiting() == 1; }));
    std::weak_ptr<AppModel> watched = model;
    model.reset();
    EXPECT_TRUE(watched.expired());
    load.open();
    ASSERT_TRUE(runUntilDone(*task));
    EXPECT_FALSE(task->exception());
}

// MARK: Setup

TEST_F(AppModelTests, ACompleteSetupBootstrapsAndAnIncompleteOneShowsTheFormAgain) {
    // The typed token keeps its surrounding spaces in the request. The first configure returns an
    // incomplete snapshot: the form shows it, and no new bootstrap starts. The second returns a
    // complete snapshot: a new bootstrap task starts in preparing and reads the setup once more,
    // hence loads + 1.
    CommercialSetupRequest request{url("file:///home/user/work/"), std::string(" ghp_typed "),
                                   defaultCommercialDeliveryMode, true};
    const CommercialOnboardingSnapshot stored = incompleteSnapshot();
    preparer->onConfigure = [stored](const CommercialSetupRequest&) { return stored; };
    auto model = commercialModel();
    bootstrapToEnd(*model);  // on the form
    const int loads = preparer->loadCalls;
    const auto formShown = model->bootstrapTask();
    auto incomplete = model->configureCommercialRuntime(request);
    ASSERT_TRUE(runUntilDone(incomplete));
    EXPECT_FALSE(incomplete.exception());
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::setup(stored));
    EXPECT_EQ(model->bootstrapTask(), formShown);

    preparer->onConfigure = [](const CommercialSetupRequest&) { return completeSnapshot(); };
    preparer->onLoad = [] { return CommercialOnboardingSnapshot{}; };
    auto complete = model->configureCommercialRuntime(request);
    ASSERT_TRUE(runUntilDone(complete));
    ASSERT_TRUE(model->bootstrapTask());
    EXPECT_NE(model->bootstrapTask(), formShown);
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::preparing());
    ASSERT_TRUE(runUntilDone(*model->bootstrapTask()));
    EXPECT_EQ(preparer->loadCalls, loads + 1);
}

TEST_F(AppModelTests, SetupErrorsReachTheFormAndLeaveTheScreen) {
    CommercialSetupRequest request{url("file:///nowhere/"), std::nullopt, defaultCommercialDeliveryMode, true};
    // A refused configure passes its error to the caller through the task's result, while the
    // screen stays on the form it was showing.
    preparer->onConfigure = [](const CommercialSetupRequest&) -> CommercialOnboardingSnapshot {
        throw CommercialRuntimePreparationError::onboardingIncomplete();
    };
    auto model = commercialModel();
    bootstrapToEnd(*model);  // on the form
    auto refused = model->configureCommercialRuntime(request);
    ASSERT_TRUE(runUntilDone(refused));
    EXPECT_THROW(refused.result(), CommercialRuntimePreparationError);
    EXPECT_EQ(*model->runtimeState(), RuntimePresentationState::setup({}));

    // On the provider road, configuring is refused with bundledRuntimeUnavailable instead of
    // reaching any preparer.
    auto managed = providerModel();
    auto unavailable = managed->configureCommercialRuntime(request);
    ASSERT_TRUE(runUntilDone(unavailable));
    try {
        unavailable.result();
        ADD_FAILURE() << "no error";
    } catch (const CommercialRuntimePreparationError& error) {
        EXPECT_EQ(error, CommercialRuntimePreparationError::bundledRuntimeUnavailable());
    }
}

// MARK: Update check

TEST_F(AppModelTests, UpdateNoticesCarryTheirTextsVerbatim) {
    // Build 60, newer than the current 57, so the checker offers it and its artifactURL becomes
    // the notice's link.
    ManualUpdateDescriptor newer;
    newer.version = "1.4.0";
    newer.build = 60;
    newer.artifactURL = url("https://updates.example.com/NuvraZiro-1.4.0.tar.gz");

    struct Case {
        const char* name;
        std::shared_ptr<ManualUpdateChecking> checker;
        std::optional<std::string> initializationFailure;
        UpdateNotice notice;
    };
    auto none = std::make_shared<FakeUpdateChecker>();
    auto thrown = std::make_shared<FakeUpdateChecker>();
    thrown->onCheck = [](std::int64_t, std::stop_token) -> std::optional<ManualUpdateDescriptor> {
        throw ManualUpdateError::networkFailure();
    };
    auto offered = std::make_shared<FakeUpdateChecker>();
    offered->onCheck = [newer](std::int64_t, std::stop_token) { return std::optional(newer); };
    // Without a checker, the message is the factory's error if it threw and a fixed text
    // otherwise. A check that throws shows the error's description; no newer build names build 57;
    // a newer one names its version, the current version and build, and links the artifact.
    const Case cases[] = {
        // clang-format off
        {"no checker, stored failure", nullptr, "the trust file is damaged",
         {"アップデートを確認できません", "the trust file is damaged", std::nullopt}},
        {"no checker", nullptr, std::nullopt,
         {"アップデートを確認できません", "アプリ内の更新検証設定を読み込めません。", std::nullopt}},
        {"check threw", thrown, std::nullopt,
         {"アップデートを確認できません", ManualUpdateError::networkFailure().description(), std::nullopt}},
        {"up to date", none, std::nullopt,
         {"Nuvra Ziroは最新です", "現在のbuild 57より新しい署名済み更新はありません。", std::nullopt}},
        {"newer build", offered, std::nullopt,
         {"Nuvra Ziro 1.4.0 を利用できます",
          "現在は 1.2.3（build 57）です。ダウンロード後に署名済みアプリを手動で置き換えてください。",
          newer.artifactURL}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto given = collaborators();
        given.runtimeProvider = provider;
        given.updateChecker = c.checker;
        given.currentBuild = 57;
        given.currentVersion = "1.2.3";
        const auto failure = c.initializationFailure;
        // A factory that fails leaves its error; one that gives nothing leaves none.
        given.makeUpdateChecker = [failure](const Bundle&) -> std::shared_ptr<ManualUpdateChecking> {
            if (failure) throw std::runtime_error(*failure);
            return nullptr;
        };
        auto model = AppModel::make({std::nullopt, true, false}, given);
        // The busy flag must be announced true and then false exactly once for each check,
        // whatever the outcome.
        std::vector<bool> busy;
        model->isCheckingForUpdates().observe([&](bool value) { busy.push_back(value); });
        auto check = model->checkForUpdates();
        ASSERT_TRUE(runUntilDone(check));
        EXPECT_EQ(*model->updateNotice(), c.notice);
        EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    }
    // The checker is asked for builds newer than the current one, 57.
    EXPECT_EQ(offered->lastBuild, 57);
}

TEST_F(AppModelTests, UpdateChecksRunOnlyInADistributionBuildAndOneAtATime) {
    auto given = collaborators();
    given.runtimeProvider = provider;
    given.updateChecker = checker;
    given.currentBuild = 57;
    // On the provider road the check ends at once: no checker call, no notice, and the busy flag
    // left false.
    auto local = AppModel::make({std::nullopt, false, false}, given);
    auto ignored = local->checkForUpdates();
    ASSERT_TRUE(runUntilDone(ignored));
    EXPECT_EQ(*local->updateNotice(), std::nullopt);
    EXPECT_FALSE(*local->isCheckingForUpdates());
    EXPECT_EQ(checker->checkCalls, 0);

    Gate answer;
    checker->onCheck = [&](std::int64_t, std::stop_token) {
        answer.wait();
        return std::optional<ManualUpdateDescriptor>();
    };
    auto model = AppModel::make({std::nullopt, true, false}, given);
    auto first = model->checkForUpdates();
    ASSERT_TRUE(runMainLoopUntil([&] { return answer.waiting() == 1; }));
    // A second check while the first waits for its answer ends at once without a second call to
    // the checker; the model stays busy with no notice until the first answers.
    auto second = model->checkForUpdates();
    ASSERT_TRUE(runUntilDone(second));
    EXPECT_TRUE(*model->isCheckingForUpdates());
    EXPECT_EQ(*model->updateNotice(), std::nullopt);
    answer.open();
    ASSERT_TRUE(runUntilDone(first));
    EXPECT_EQ(model->updateNotice()->value().title, "Nuvra Ziroは最新です");
    EXPECT_EQ(checker->checkCalls, 1);
}

// MARK: GitHub

TEST_F(AppModelTests, TheDeviceFlowShowsTheCodeAndStoresTheGrant) {
    FakeGitHub github;
    // Four polls: pending, slow_down, pending, then a grant with a refresh token and a lifetime of
    // 28,800 s.
    github.answerPolls({{{"error", "authorization_pending"}},
                        {{"error", "slow_down"}},
                        {{"error", "authorization_pending"}},
                        {{"access_token", "gho_granted"}, {"refresh_token", "ghr_refresh"}, {"expires_in", 28800}}});
    auto model = commercialModel();
    // Cancelling when no flow runs must not affect the flow started next.
    model->cancelGitHubDeviceFlow();  // left over from an earlier flow
    std::vector<std::optional<AppModel::GitHubDeviceZiro>> shown;
    model->gitHubDeviceZiro().observe([&](const auto& code) { shown.push_back(code); });

    auto flow = model->connectGitHubByDeviceFlow(github.client());
    ASSERT_TRUE(runUntilDone(flow));
    EXPECT_EQ(flow.result(), Outcome::completed("saved"));
    // The code is announced once while the flow waits and cleared once it ends, so exactly two
    // values reach the observer.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0],
              (AppModel::GitHubDeviceZiro{"WDJB-MJHT", "WDJB-MJHT", url("https://github.com/login/device"), false}));
    EXPECT_EQ(shown[1], std::nullopt);
    // Each of the four polls is preceded by a wait; the interval is 5 s until the slow_down answer
    // and 10 s after it.
    EXPECT_EQ(waits, (std::vector<double>{5, 5, 10, 10}));  // slow_down adds 5 s from then on
    const auto saved = preparer->savedTokens();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].token, "gho_granted");
    EXPECT_EQ(saved[0].refreshToken, "ghr_refresh");
    EXPECT_TRUE(saved[0].expiresAt.has_value());
}

// With 300 ms waits, the flow is still in its first wait when the code appears. Either way of
// cancelling, through the model or by cancelling the task, ends it as cancelled after the code
// request alone, with no poll sent.
TEST_F(AppModelTests, CancellingDuringTheFirstWaitSendsNoPoll) {
    FakeGitHub github;
    waitDuration = 300ms;
    auto model = commercialModel();
    auto flow = model->connectGitHubByDeviceFlow(github.client());
    ASSERT_TRUE(runMainLoopUntil([&] { return model->gitHubDeviceZiro()->has_value(); }));
    // What the sheet's cancel button does.
    model->cancelGitHubDeviceFlow();
    ASSERT_TRUE(runUntilDone(flow));
    EXPECT_EQ(flow.result(), Outcome::cancelled());
    EXPECT_EQ(github.paths(), (std::vector<std::string>{"/login/device/code"}));
    EXPECT_EQ(*model->gitHubDeviceZiro(), std::nullopt);

    // Cancelling the task that runs the flow ends it the same way.
    auto again = model->connectGitHubByDeviceFlow(github.client());
    ASSERT_TRUE(runMainLoopUntil([&] { return model->gitHubDeviceZiro()->has_value(); }));
    again.cancel();
    ASSERT_TRUE(runUntilDone(again));
    EXPECT_EQ(again.result(), Outcome::cancelled());
    EXPECT_EQ(github.paths().size(), 2u);
}

TEST_F(AppModelTests, PendingUntilTheCodeExpiresAsksForATypedToken) {
    FakeGitHub github;
    // Each poll moves the fake's clock 200 s, so the code runs out while GitHub still answers
    // pending; the flow then asks for a typed token instead of failing, and nothing is saved.
    github.pollStep = std::chrono::seconds(200);
    auto model = commercialModel();
    auto flow = model->connectGitHubByDeviceFlow(github.client());
    ASSERT_TRUE(runUntilDone(flow));
    EXPECT_EQ(flow.result(), Outcome::needsManualToken());
    EXPECT_EQ(*model->gitHubDeviceZiro(), std::nullopt);
    EXPECT_EQ(github.paths().size(), 1u + 5u);  // four pending polls, then the clock passes 900 s
    EXPECT_TRUE(preparer->savedTokens().empty());
}

TEST_F(AppModelTests, WithoutAClientIdNoCodeIsShown) {
    // Without a client id the flow asks for a typed token at once, and no code is ever announced;
    // the provider road does the same even when given a client.
    auto model = commercialModel();  // the bundle has no "NuvraZiroGitHubClientID"
    int announcements = 0;
    model->gitHubDeviceZiro().observe([&](const auto&) { ++announcements; });
    auto flow = model->connectGitHubByDeviceFlow();
    ASSERT_TRUE(runUntilDone(flow));
    EXPECT_EQ(flow.result(), Outcome::needsManualToken());
    EXPECT_EQ(announcements, 0);

    auto managed = providerModel();
    auto refused = managed->connectGitHubByDeviceFlow(FakeGitHub().client());
    ASSERT_TRUE(runUntilDone(refused));
    EXPECT_EQ(refused.result(), Outcome::needsManualToken());
}

TEST_F(AppModelTests, AGrantThatIsNotStoredAsksForATypedToken) {
    FakeGitHub github;
    github.answerPolls({{{"access_token", "gho_granted"}}});
    // The grant arrives, but saving it throws; the flow still asks for a typed token and clears
    // the code instead of reporting the error.
    preparer->onSave = [](const FakeRuntimePreparer::SavedToken&) -> CommercialCredentialConfiguration {
        throw std::runtime_error("keychain locked");
    };
    auto model = commercialModel();
    auto flow = model->connectGitHubByDeviceFlow(github.client());
    ASSERT_TRUE(runUntilDone(flow));
    EXPECT_EQ(flow.result(), Outcome::needsManualToken());
    EXPECT_EQ(*model->gitHubDeviceZiro(), std::nullopt);
}

// A prompt that counts how often it is called and returns the given text at once.
MainTask<std::optional<std::string>> answering(std::optional<std::string> text, int* prompts) {
    ++*prompts;
    co_return text;
}

// A token is saved exactly as typed, whitespace included, and never with a refresh token or an
// expiry. Blank, empty or no text saves nothing and yields no result. The prompt runs exactly once
// in every case; on the provider road it never runs.
TEST_F(AppModelTests, ATypedTokenIsHandedOnAsTyped) {
    const struct {
        std::optional<std::string> typed;
        std::optional<std::string> result;
        std::vector<std::string> saved;
    } cases[] = {
        {"  ghp_typed \t", "saved", {"  ghp_typed \t"}},
        {"   ", std::nullopt, {}},
        {"", std::nullopt, {}},
        {std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        preparer = std::make_shared<FakeRuntimePreparer>();
        auto model = commercialModel();
        int prompts = 0;
        const auto typed = c.typed;
        auto connect = model->connectGitHub([typed, &prompts] { return answering(typed, &prompts); });
        ASSERT_TRUE(runUntilDone(connect));
        EXPECT_EQ(connect.result(), c.result);
        EXPECT_EQ(prompts, 1);
        std::vector<std::string> saved;
        for (const auto& token : preparer->savedTokens()) {
            saved.push_back(token.token);
            EXPECT_FALSE(token.refreshToken || token.expiresAt);
        }
        EXPECT_EQ(saved, c.saved);
    }

    int prompts = 0;
    auto managed = providerModel();
    auto refused = managed->connectGitHub([&prompts] { return answering("ghp_x", &prompts); });
    ASSERT_TRUE(runUntilDone(refused));
    EXPECT_EQ(refused.result(), std::nullopt);
    EXPECT_EQ(prompts, 0);
}

}  // namespace
}  // namespace nz
