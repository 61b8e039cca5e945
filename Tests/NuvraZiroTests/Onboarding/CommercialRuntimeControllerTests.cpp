// The runtime controller with fakes around a real onboarding coordinator: settings in memory, a
// keychain in a map, a scripted image installer and provider factory, GitHub behind a scripted
// transport and a fixed clock.
#include "Onboarding/CommercialRuntimeController.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DescribedErrorPrinting.hpp"
#include "InMemoryKeychainClient.hpp"
#include "Onboarding/CommercialOnboardingError.hpp"
#include "Runtime/Container/Installer/AppleContainerImageInstallerError.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Onboarding/CommercialRuntimePreparationError.hpp"
#include "ThrownCase.hpp"
#include "ThrownError.hpp"

namespace nz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Bytes = std::vector<std::uint8_t>;
using test::InMemoryKeychainClient;
using PreparationCase = CommercialRuntimePreparationError::Case;

// Fixed tag and digest answered by ScriptedInstaller, so expected configurations can spell out
// tag@digest.
const std::string imageDigest = "sha256:" + std::string(64, 'a');
const std::string imageTag = "nuvra-code-runtime:install-ctx-test";
const URL toolURL = URL::fileURL("/usr/local/bin/container");
// Paths only; these tests never touch them on disk.
const URL stateURL = URL::fileURL("/home/user/.local/share/Nuvra Ziro/Runtime/State", true);
const URL codexHomeURL = URL::fileURL("/home/user/.local/share/Nuvra Ziro/Runtime/CodexHome", true);
const URL workURL = URL::fileURL("/home/user/.local/share/Nuvra Ziro/Runtime/Work", true);
const std::string workspacePath = "/home/user/Workspace";
const KeychainItemReference tokenItem = keychainReference(CommercialCredential::githubToken);
const KeychainItemReference refreshItem = keychainReference(CommercialCredential::githubRefreshToken);

// A locked in-memory store: load answers the last saved record, or nothing before the first save.
class MemorySettingsStore final : public CommercialOnboardingSettingsStore {
public:
    std::optional<CommercialOnboardingSettings> load() override {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    void save(const CommercialOnboardingSettings& settings) override {
        std::lock_guard lock(mutex_);
        settings_ = settings;
    }

private:
    std::mutex mutex_;
    std::optional<CommercialOnboardingSettings> settings_;
};

// Accepts every folder but "/missing".
class ScriptedWorkspaceValidator final : public CommercialWorkspaceValidating {
public:
    // starts_with, so every path below /missing is rejected too, with the
    // workspaceMustBeExistingDirectory error.
    URL validatedWorkspaceURL(const URL& url) const override {
        if (url.path().starts_with("/missing")) throw CommercialOnboardingError::workspaceMustBeExistingDirectory();
        return url;
    }
};

// Counts every call, throws the scripted error when one is set, and otherwise answers the fixed
// tag and digest.
class ScriptedInstaller final : public CommercialRuntimeImageInstalling {
public:
    AppleContainerInstalledImage install() override {
        ++installs;
        if (failure) throw *failure;
        return AppleContainerInstalledImage{imageTag, imageDigest};
    }
    int installs = 0;
    std::optional<AppleContainerImageInstallerError> failure;
};

// Only ever handed back; the controller starts nothing.
class UnstartedProvider final : public RuntimeProvider {
public:
    // Each method throws, so a test fails if the controller uses the provider instead of only
    // returning it.
    RuntimeHealth health(std::stop_token) override { throw std::logic_error("not expected"); }
    RuntimeStartResult start(std::stop_token) override { throw std::logic_error("not expected"); }
    RuntimeStopResult stop(std::stop_token) override { throw std::logic_error("not expected"); }
    std::shared_ptr<EventStream<RuntimeLogEvent>> logs(std::optional<RuntimeLogCursor>) override {
        throw std::logic_error("not expected");
    }
};

class CommercialRuntimeControllerTests : public ::testing::Test {
protected:
    // One fixed instant for the renewal clock and the authorization clock, so recorded expiries
    // compare exactly.
    const Clock::time_point now = Clock::time_point(1'700'000'000s);

    std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<InMemoryKeychainClient> keychain = std::make_shared<InMemoryKeychainClient>();
    std::shared_ptr<ScriptedInstaller> installer = std::make_shared<ScriptedInstaller>();
    std::vector<AppleContainerRuntimeConfiguration> configurations;
    // When set, the provider factory throws this after recording the configuration it was given.
    std::optional<AppleContainerRuntimeError> providerFailure;

    // GitHub.
    std::optional<std::string> clientID = "Iv1.client";
    std::vector<HTTPRequest> gitHubRequests;
    long gitHubStatus = 200;
    std::string gitHubAnswer = R"({"access_token":"ghu_renewed","refresh_token":"ghr_renewed","expires_in":28800})";
    // Makes the transport throw a cannotConnect error after recording the request.
    bool gitHubUnreachable = false;

    // Captures the current settings and keychain pointers at construction, so tests that replace
    // either must build a new controller afterwards.
    std::shared_ptr<CommercialRuntimeController> makeController() {
        auto onboarding =
            std::make_shared<CommercialOnboardingCoordinator>(CommercialOnboardingCoordinator::Collaborators{
                .settingsStore = settings,
                .keychain = keychain,
                .workspaceValidator = std::make_shared<ScriptedWorkspaceValidator>(),
            });
        // Each lambda reads the fixture through this at call time, so changing clientID or the
        // GitHub fields after makeController still takes effect.
        CommercialRuntimeController::GitHubRenewal renewal{
            [this] { return clientID; },
            [this](const std::string& id) {
                return GitHubDeviceAuthorization(
                    id,
                    [this](const HTTPRequest& request, std::stop_token) {
                        // Every request is recorded before the outcome is chosen, so even an
                        // unreachable GitHub counts as one request.
                        gitHubRequests.push_back(request);
                        if (gitHubUnreachable) throw HTTPError(HTTPError::Kind::cannotConnect, "refused");
                        return HTTPResponse{gitHubStatus, {}, gitHubAnswer, request.url};
                    },
                    [this] { return now; });
            },
            [this] { return now; },
        };
        return std::make_shared<CommercialRuntimeController>(CommercialRuntimeController::Collaborators{
            .onboarding = onboarding,
            .keychain = keychain,
            .imageInstaller = installer,
            .containerCLIURL = toolURL,
            .runtimeStateDirectory = stateURL,
            .codexHomeDirectory = codexHomeURL,
            .runtimeWorkDirectory = workURL,
            .providerFactory =
                [this](const AppleContainerRuntimeConfiguration& configuration) -> std::shared_ptr<RuntimeProvider> {
                configurations.push_back(configuration);
                if (providerFailure) throw *providerFailure;
                return std::make_shared<UnstartedProvider>();
            },
            .gitHubRenewal = renewal,
        });
    }

    // Writes a settings record straight into the store, bypassing the coordinator and its
    // workspace check.
    void recordSetup(CommercialDeliveryMode mode = CommercialDeliveryMode::pullRequest, bool updatesLocalMain = true,
                     std::optional<Clock::time_point> expiry = std::nullopt, const std::string& path = workspacePath) {
        CommercialOnboardingSettings recorded;
        recorded.workspacePath = path;
        recorded.deliveryMode = mode;
        recorded.updatesLocalMain = updatesLocalMain;
        recorded.githubTokenExpiresAt = expiry;
        settings->save(recorded);
    }

    // A complete setup with a token and a refresh token, and this recorded expiry.
    void recordTokensExpiringAt(std::optional<Clock::time_point> expiry) {
        recordSetup(CommercialDeliveryMode::pullRequest, true, expiry);
        keychain->set(tokenItem, "ghu_stored");
        keychain->set(refreshItem, "ghr_stored");
    }
    void recordTokensExpiringIn(std::chrono::seconds remaining) { recordTokensExpiringAt(now + remaining); }

    // The runtime's GITHUB_TOKEN after one preparation; nothing when it has none.
    std::optional<std::string> preparedToken() {
        makeController()->prepareRuntime();
        const auto& environment = configurations.back().environment;
        const auto found = environment.find("GITHUB_TOKEN");
        return found == environment.end() ? std::nullopt : std::optional<std::string>(found->second);
    }

    std::optional<PreparationCase> preparationFailure() {
        return test::thrownCase<CommercialRuntimePreparationError>([&] { makeController()->prepareRuntime(); });
    }

    std::optional<CommercialOnboardingError::Case> onboardingFailure() {
        return test::thrownCase<CommercialOnboardingError>([&] { makeController()->prepareRuntime(); });
    }
};

// --- Setup

TEST_F(CommercialRuntimeControllerTests, AnIncompleteSetupFailsBeforeTheCredentialsAndTheImage) {
    // Both tokens are present, so only the recorded setup decides the outcome.
    keychain->set(tokenItem, "ghu_stored");
    keychain->set(refreshItem, "ghr_stored");
    const struct {
        const char* name;
        std::optional<std::string> recordedPath;
    } cases[] = {
        {"nothing recorded", std::nullopt},
        {"the recorded folder fails the workspace check", "/missing/Workspace"},
        {"a relative recorded path", "Workspace"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        // A fresh store for each case keeps an earlier record from leaking; preparationFailure
        // builds a new controller, which picks it up.
        settings = std::make_shared<MemorySettingsStore>();
        if (example.recordedPath) recordSetup(CommercialDeliveryMode::pullRequest, true, now, *example.recordedPath);
        // Taken per case, so the check below counts only this preparation's reads: exactly one,
        // the snapshot reading the access token.
        const auto readsBefore = keychain->callCount(InMemoryKeychainClient::Operation::read);

        EXPECT_EQ(preparationFailure(), PreparationCase::onboardingIncomplete);
        EXPECT_EQ(installer->installs, 0);
        EXPECT_TRUE(configurations.empty());
        // Only the snapshot's own look at the access token; the refresh token is never read.
        EXPECT_EQ(keychain->callCount(InMemoryKeychainClient::Operation::read), readsBefore + 1);
    }
    // Across all three cases the refresh-token item never appears in the keychain's call log.
    for (const auto& [operation, item] : keychain->calls()) EXPECT_NE(item, refreshItem);
    EXPECT_EQ(CommercialRuntimePreparationError::onboardingIncomplete().description(),
              "WorkspaceとGitHub deliveryのセットアップを完了してください。");
}

// Whatever the mode, flag and token, the configuration carries the same timeouts, intervals, CPU,
// memory and open-file limits; GITHUB_TOKEN appears only when a token is stored.
TEST_F(CommercialRuntimeControllerTests, TheConfigurationCarriesTheFixedLimitsWhateverTheSetup) {
    const struct {
        CommercialDeliveryMode mode;
        bool updatesLocalMain;
        std::optional<std::string> token;
    } cases[] = {
        {CommercialDeliveryMode::pullRequest, true, std::nullopt},
        {CommercialDeliveryMode::mergeMain, false, "ghp_typed"},
        {CommercialDeliveryMode::commitOnly, true, "ghp_other"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(rawValue(example.mode));
        configurations.clear();
        // An empty keychain each pass, so the case without a token leaves the environment empty.
        keychain = std::make_shared<InMemoryKeychainClient>();
        if (example.token) keychain->set(tokenItem, *example.token);
        recordSetup(example.mode, example.updatesLocalMain);

        const auto provider = makeController()->prepareRuntime();
        ASSERT_TRUE(std::dynamic_pointer_cast<UnstartedProvider>(provider));
        ASSERT_EQ(configurations.size(), 1u);

        AppleContainerRuntimeConfiguration expected;
        expected.containerCLIURL = toolURL;
        expected.image = imageTag + "@" + imageDigest;
        expected.workspaceDirectory = URL::fileURL(workspacePath, true);
        expected.stateDirectory = stateURL;
        expected.codexHomeDirectory = codexHomeURL;
        expected.workDirectory = workURL;
        if (example.token) expected.environment = {{"GITHUB_TOKEN", *example.token}};
        expected.deliveryMode = example.mode;
        expected.updatesLocalMain = example.updatesLocalMain;
        expected.startupTimeout = 60;
        expected.shutdownTimeout = 10;
        expected.healthPollInterval = 0.25;
        expected.exitCheckInterval = 2;
        expected.cpuCount = 4;
        expected.memoryLimitGigabytes = 4;
        expected.openFileSoftLimit = 4096;
        expected.openFileHardLimit = 8192;
        EXPECT_EQ(configurations[0], expected);
    }
}

// One controller, two preparations: keychain and settings changed between them show up in the
// second configuration, and the installer runs both times, so the controller caches neither.
TEST_F(CommercialRuntimeControllerTests, EveryPreparationReadsTheSetupAnewAndReturnsANewProvider) {
    recordSetup(CommercialDeliveryMode::mergeMain);
    const auto controller = makeController();
    const auto first = controller->prepareRuntime();
    keychain->set(tokenItem, "ghp_later");
    recordSetup(CommercialDeliveryMode::commitOnly);
    const auto second = controller->prepareRuntime();

    EXPECT_NE(first, second);
    ASSERT_EQ(configurations.size(), 2u);
    EXPECT_TRUE(configurations[0].environment.empty());
    EXPECT_EQ(configurations[1].environment, (std::map<std::string, std::string>{{"GITHUB_TOKEN", "ghp_later"}}));
    EXPECT_EQ(configurations[1].deliveryMode, CommercialDeliveryMode::commitOnly);
    EXPECT_EQ(installer->installs, 2);
}

// Installer and provider errors come out as the same type and value; a failed install stops before
// the provider factory is called.
TEST_F(CommercialRuntimeControllerTests, InstallerAndProviderErrorsPassThroughUnchanged) {
    recordSetup();
    installer->failure = AppleContainerImageInstallerError::commandFailed("runtime image build", 2);
    EXPECT_EQ(test::thrownError<AppleContainerImageInstallerError>([&] { makeController()->prepareRuntime(); }),
              installer->failure);
    EXPECT_TRUE(configurations.empty());

    installer->failure.reset();
    providerFailure = AppleContainerRuntimeError::invalidConfiguration("workspace directory must be absolute");
    EXPECT_EQ(test::thrownError<AppleContainerRuntimeError>([&] { makeController()->prepareRuntime(); }),
              providerFailure);
}

// --- Credentials

TEST_F(CommercialRuntimeControllerTests, KeychainItemsAreCheckedButPassedOnAsStored) {
    recordSetup();
    // Surrounding spaces and a newline are kept, and 16,384 bytes is accepted; the cases below
    // show 16,385 is not.
    const std::string spaced = "  ghp_spaced \n";
    keychain->set(tokenItem, spaced);
    EXPECT_EQ(preparedToken(), spaced);

    keychain->set(tokenItem, std::string(16384, 'x'));
    EXPECT_EQ(preparedToken(), std::string(16384, 'x'));

    // Each item makes preparation fail with credentialUnavailable before installing: one byte over
    // the limit, an embedded NUL, bytes that are not UTF-8, and an empty item.
    const struct {
        const char* name;
        Bytes item;
    } unusable[] = {
        {"16,385 bytes", Bytes(16385, 'x')},
        {"a NUL character", Bytes{'g', 'h', 'p', 0, 'x'}},
        {"not UTF-8", Bytes{'g', 'h', 'p', 0xff}},
        {"empty", Bytes{}},
    };
    for (const auto& example : unusable) {
        SCOPED_TRACE(example.name);
        // Install count taken per case, to show the failure came before the image.
        const auto installs = installer->installs;
        keychain->set(tokenItem, example.item);
        EXPECT_EQ(preparationFailure(), PreparationCase::credentialUnavailable);
        EXPECT_EQ(installer->installs, installs) << "failed before the image";
    }
    EXPECT_EQ(CommercialRuntimePreparationError::credentialUnavailable().description(),
              "Keychainからcommercial runtime credentialを読み込めませんでした。");
}

TEST_F(CommercialRuntimeControllerTests, AKeychainFailureBecomesCredentialUnavailableWithoutItsCause) {
    // Ten minutes left puts the token inside the renewal window, so the refresh token is read and
    // its failure ends preparation before installing.
    recordTokensExpiringIn(10min);
    keychain->fail(InMemoryKeychainClient::Operation::read, refreshItem,
                   KeychainClientError(KeychainClientError::Case::interactionNotAllowed));
    EXPECT_EQ(preparationFailure(), PreparationCase::credentialUnavailable);
    EXPECT_EQ(installer->installs, 0);

    // Not due for renewal: the refresh token is not read at all.
    recordTokensExpiringIn(3h);
    EXPECT_EQ(preparedToken(), "ghu_stored");

    // The access token is read by the snapshot first, whose own error passes through.
    keychain->fail(InMemoryKeychainClient::Operation::read, tokenItem,
                   KeychainClientError(KeychainClientError::Case::interactionNotAllowed));
    EXPECT_EQ(onboardingFailure(), CommercialOnboardingError::Case::credentialReadFailed);
}

// --- Renewal

TEST_F(CommercialRuntimeControllerTests, ATokenIsRenewedWhenLessThanTwoHoursRemain) {
    // The far ends of the clock lie more than 292 years from now: a difference in nanoseconds
    // would overflow.
    const struct {
        const char* name;
        std::optional<Clock::time_point> expiry;
        bool renewed;
    } cases[] = {
        {"7,199 s left", now + 7199s, true},
        {"7,200 s left", now + 7200s, false},
        {"a day left", now + 24h, false},
        {"expired a minute ago", now - 60s, true},
        {"expired at the clock's first day", Clock::time_point::min() + 24h, true},
        {"expiring at the clock's last day", Clock::time_point::max() - 24h, false},
        {"no recorded expiry", std::nullopt, false},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        gitHubRequests.clear();
        recordTokensExpiringAt(example.expiry);
        EXPECT_EQ(preparedToken(), example.renewed ? "ghu_renewed" : "ghu_stored");
        EXPECT_EQ(gitHubRequests.size(), example.renewed ? 1u : 0u);
    }
}

TEST_F(CommercialRuntimeControllerTests, ARenewalStoresTheNewGrantAndHandsTheNewTokenOn) {
    // 7,199 seconds is one second inside the window, so the first preparation renews.
    recordTokensExpiringIn(7199s);
    const auto controller = makeController();
    controller->prepareRuntime();

    ASSERT_EQ(gitHubRequests.size(), 1u);
    // The renewal goes to GitHub's OAuth token endpoint with a refresh_token grant carrying the
    // stored refresh token.
    EXPECT_EQ(gitHubRequests[0].url.absoluteString(), "https://github.com/login/oauth/access_token");
    EXPECT_EQ(nlohmann::json::parse(gitHubRequests[0].body),
              (nlohmann::json{
                  {"client_id", "Iv1.client"}, {"refresh_token", "ghr_stored"}, {"grant_type", "refresh_token"}}));
    EXPECT_EQ(configurations.back().environment, (std::map<std::string, std::string>{{"GITHUB_TOKEN", "ghu_renewed"}}));
    EXPECT_EQ(keychain->text(tokenItem), "ghu_renewed");
    EXPECT_EQ(keychain->text(refreshItem), "ghr_renewed");
    // expires_in of 28,800 seconds from the fixture's answer is eight hours, added to the fixed
    // now.
    EXPECT_EQ(settings->load()->githubTokenExpiresAt, now + 8h);
    EXPECT_EQ(controller->lastCredentialStorageFailure(), std::nullopt);

    // The new expiry is eight hours away: no renewal next time.
    controller->prepareRuntime();
    // Still one request in total across both preparations.
    EXPECT_EQ(gitHubRequests.size(), 1u);
    EXPECT_EQ(configurations.back().environment.at("GITHUB_TOKEN"), "ghu_renewed");
}

TEST_F(CommercialRuntimeControllerTests, ARenewalThatCannotRunOrFailsHandsTheStoredTokenOn) {
    // Renewals that cannot start (no refresh token, no client id, an empty id) or that fail at
    // GitHub (400, a body that is not JSON, a refused connection); asksGitHub says whether a
    // request goes out.
    const struct {
        const char* name;
        bool storeRefreshToken;
        std::optional<std::string> clientID;
        long status;
        std::string answer;
        bool unreachable;
        bool asksGitHub;
    } cases[] = {
        {"no refresh token", false, "Iv1.client", 200, "", false, false},
        {"no client id", true, std::nullopt, 200, "", false, false},
        {"an empty client id", true, "", 200, "", false, false},
        {"GitHub refuses the refresh token", true, "Iv1.client", 400, R"({"error":"bad_refresh_token"})", false, true},
        {"GitHub's answer is not JSON", true, "Iv1.client", 200, "<html>", false, true},
        {"GitHub is unreachable", true, "Iv1.client", 200, "", true, true},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        keychain = std::make_shared<InMemoryKeychainClient>();
        gitHubRequests.clear();
        recordTokensExpiringIn(10min);
        if (!example.storeRefreshToken) keychain->remove(refreshItem);
        clientID = example.clientID;
        gitHubStatus = example.status;
        gitHubAnswer = example.answer;
        gitHubUnreachable = example.unreachable;

        const auto controller = makeController();
        // None of these failures surface: preparation succeeds with the stored token, nothing is
        // saved, the recorded expiry stays ten minutes out, and no storage failure is kept.
        EXPECT_NO_THROW(controller->prepareRuntime());
        EXPECT_EQ(configurations.back().environment.at("GITHUB_TOKEN"), "ghu_stored");
        EXPECT_EQ(gitHubRequests.size(), example.asksGitHub ? 1u : 0u);
        EXPECT_EQ(keychain->callCount(InMemoryKeychainClient::Operation::save), 0u);
        EXPECT_EQ(settings->load()->githubTokenExpiresAt, now + 10min);
        EXPECT_EQ(controller->lastCredentialStorageFailure(), std::nullopt);
    }
}

TEST_F(CommercialRuntimeControllerTests, AGrantThatCannotBeStoredStillReachesTheRuntimeAndTheFailureIsKept) {
    recordTokensExpiringIn(10min);
    // Only the refresh-token save is scripted to fail; the access-token save is left alone.
    keychain->fail(InMemoryKeychainClient::Operation::save, refreshItem,
                   KeychainClientError(KeychainClientError::Case::interactionNotAllowed));
    const auto controller = makeController();
    // Nothing is recorded before the first preparation.
    EXPECT_EQ(controller->lastCredentialStorageFailure(), std::nullopt);

    controller->prepareRuntime();
    EXPECT_EQ(configurations.back().environment.at("GITHUB_TOKEN"), "ghu_renewed");
    // The renewed token still reaches the runtime, while the storage failure is kept on the
    // controller as credentialWriteFailed.
    EXPECT_EQ(controller->lastCredentialStorageFailure(), CommercialOnboardingError::credentialWriteFailed());
    // The retired refresh token is what the keychain still holds.
    EXPECT_EQ(keychain->text(refreshItem), "ghr_stored");

    // A later renewal that stores its grant clears the record.
    keychain->clearFailures();
    controller->prepareRuntime();
    // A second request goes out, so the failed storage did not leave a later expiry behind in
    // settings.
    EXPECT_EQ(gitHubRequests.size(), 2u);
    EXPECT_EQ(keychain->text(refreshItem), "ghr_renewed");
    EXPECT_EQ(controller->lastCredentialStorageFailure(), std::nullopt);
}

// --- Setup calls

TEST_F(CommercialRuntimeControllerTests, TheSetupIsReachedThroughTheCoordinatorAsOnboarding) {
    const auto controller = makeController();
    const auto onboarding = controller->onboarding();
    // onboarding() and coordinator() answer the same object.
    EXPECT_EQ(onboarding, controller->coordinator());
    // With nothing saved, the snapshot is incomplete.
    EXPECT_FALSE(onboarding->loadSnapshot().isComplete());

    CommercialSetupRequest request;
    request.workspaceURL = URL::fileURL(workspacePath, true);
    request.deliveryMode = CommercialDeliveryMode::commitOnly;
    request.updatesLocalMain = false;
    const auto configured = onboarding->configure(request);
    EXPECT_TRUE(configured.isComplete());
    EXPECT_EQ(onboarding->loadSnapshot(), configured);

    // The access token is stored with its leading space and trailing newline removed; the refresh
    // token and expiry are stored as given.
    const auto credentials = onboarding->saveGitHubGrant(" ghu_connected\n", "ghr_connected", now + 8h);
    EXPECT_TRUE(credentials.githubTokenConfigured);
    EXPECT_EQ(keychain->text(tokenItem), "ghu_connected");
    EXPECT_EQ(keychain->text(refreshItem), "ghr_connected");
    EXPECT_EQ(settings->load()->githubTokenExpiresAt, now + 8h);

    // A token of only spaces is refused with credentialWriteFailed.
    EXPECT_EQ(test::thrownCase<CommercialOnboardingError>(
                  [&] { onboarding->saveGitHubGrant("  ", std::nullopt, std::nullopt); }),
              CommercialOnboardingError::Case::credentialWriteFailed);
    request.workspaceURL = URL::fileURL("/missing/Workspace", true);
    EXPECT_EQ(test::thrownCase<CommercialOnboardingError>([&] { onboarding->configure(request); }),
              CommercialOnboardingError::Case::workspaceMustBeExistingDirectory);
}

// --- Installation identifier

TEST(CommercialRuntimeControllerIdentifierTests, TheIdentifierComesFromTheDigestElseFromVersionAndBuild) {
    const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Expected identifiers are lower-cased, each character other than an ASCII letter or digit
    // becomes one dash, and a missing or empty digest falls back to version and build, each
    // defaulting to 0. A 64-digit hex digest is cut so the whole stays at 48 characters: ctx- (4)
    // plus 44, or ctx-sha256- (11) plus 37.
    const struct {
        std::optional<std::string> digest, version, build;
        std::string expected;
    } cases[] = {
        {"SHA256:AB", "1.2.0", "57", "ctx-sha256-ab"},
        {hex64, std::nullopt, std::nullopt, "ctx-" + hex64.substr(0, 44)},
        {"sha256:" + hex64, std::nullopt, std::nullopt, "ctx-sha256-" + hex64.substr(0, 37)},
        {std::nullopt, "1.2.0", "57", "v1-2-0-b57"},
        {std::nullopt, std::nullopt, std::nullopt, "v0-b0"},
        {"", "1.2.0", "57", "v1-2-0-b57"},
        {"", std::nullopt, "9", "v0-b9"},
        {"sha256/AB_cd ef", std::nullopt, std::nullopt, "ctx-sha256-ab-cd-ef"},
        // Unicode lower-casing first: the Kelvin sign becomes "k"; "İ" becomes "i" and a
        // combining dot; every other scalar is one "-".
        {"\u212A\u0130\u00E9\U0001F600", std::nullopt, std::nullopt, "ctx-ki---"},
        {std::nullopt, "2.0\u03B2", "1", "v2-0--b1"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.expected);
        const auto identifier =
            CommercialRuntimeController::installationIdentifier(example.digest, example.version, example.build);
        EXPECT_EQ(identifier, example.expected);
        // The 48-character bound holds for every case, not only the long digests.
        EXPECT_LE(identifier.size(), 48u);
    }
}

}  // namespace
}  // namespace nz
