// The coordinator with the real settings file store and workspace check in a private
// directory, and an in-memory keychain.
#include "Onboarding/CommercialOnboardingCoordinator.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "InMemoryKeychainClient.hpp"
#include "Onboarding/CommercialOnboardingError.hpp"
#include "TemporaryDirectory.hpp"
#include "ThrownCase.hpp"

using namespace nz;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Operation = nz::test::InMemoryKeychainClient::Operation;

namespace {

using Case = CommercialOnboardingError::Case;

// Runs the operation and yields the Case of the CommercialOnboardingError it throws, so a test
// compares one enum value instead of catching the exception itself.
template <typename Operation>
std::optional<Case> failure(Operation&& operation) {
    return nz::test::thrownCase<CommercialOnboardingError>(std::forward<Operation>(operation));
}

// The real store, with failures on demand.
class ScriptedStore final : public CommercialOnboardingSettingsStore {
public:
    // Wraps the file store rooted at the given support directory. Tests also use store directly to
    // plant or read the file without going through the scripted failures.
    explicit ScriptedStore(const URL& applicationSupport) : store(applicationSupport) {}
    std::optional<CommercialOnboardingSettings> load() override {
        // Throws a plain runtime_error rather than the onboarding error, so the tests show the
        // coordinator mapping it to settingsReadFailed.
        if (failLoad) throw std::runtime_error("disk on fire");
        return store.load();
    }
    void save(const CommercialOnboardingSettings& settings) override {
        // The count rises before the failure check, so saves counts attempts; a test expecting
        // zero shows the coordinator never tried to write.
        ++saves;
        if (failSave) throw std::runtime_error("disk full");
        store.save(settings);
    }

    FileCommercialOnboardingSettingsStore store;
    std::atomic<bool> failLoad = false;
    std::atomic<bool> failSave = false;
    std::atomic<int> saves = 0;
};

// The current and earlier items share accounts under different services. Carry-over reads the
// earlier access-token item when the current one is absent or empty.
const KeychainItemReference accessToken{"app.nuvra.ziro.credentials", "github-token"};
const KeychainItemReference refreshToken{"app.nuvra.ziro.credentials", "github-refresh-token"};
const KeychainItemReference legacyAccessToken{"rez.everuzovivir.uzivadidaru", "github-token"};
const KeychainItemReference legacyRefreshToken{"rez.everuzovivir.uzivadidaru", "github-refresh-token"};

// Passed to keychain->fail to inject a failure for one operation on one item.
const KeychainClientError denied = KeychainClientError(KeychainClientError::Case::userCanceled);

class CoordinatorTests : public ::testing::Test {
protected:
    nz::test::TemporaryDirectory temporary{"nz-coordinator"};
    // Canonicalising resolves any symlink above the temporary directory, so the expected paths
    // match the resolved folder the coordinator records.
    fs::path base = fs::canonical(temporary.path());
    // SetUp does not create this directory, so its absence after a call shows that nothing was
    // written to disk.
    fs::path support = base / "support" / "Nuvra Ziro";
    fs::path workspace = base / "repos";
    std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>(URL::fileURL(support.string(), true));
    std::shared_ptr<nz::test::InMemoryKeychainClient> keychain = std::make_shared<nz::test::InMemoryKeychainClient>();
    CommercialOnboardingCoordinator coordinator{{
        .settingsStore = store,
        .keychain = keychain,
        .workspaceValidator = std::make_shared<FileSystemGitWorkspaceValidator>(),
    }};

    void SetUp() override { fs::create_directories(workspace); }

    static URL directoryURL(const fs::path& path) { return URL::fileURL(path.string(), true); }
    // The trailing false is updatesLocalMain, and the mode defaults to mergeMain.
    CommercialSetupRequest request(std::optional<std::string> token,
                                   CommercialDeliveryMode mode = CommercialDeliveryMode::mergeMain) const {
        return {directoryURL(workspace), std::move(token), mode, false};
    }
    // An empty path means the fixture workspace. commitOnly and false differ from the snapshot
    // defaults, so a test can tell values read from the file apart from defaults.
    CommercialOnboardingSettings stored(std::string path = {}) const {
        return {2, path.empty() ? workspace.string() : path, CommercialDeliveryMode::commitOnly, false, std::nullopt};
    }
};

}  // namespace

TEST_F(CoordinatorTests, NothingStoredGivesADefaultIncompleteSnapshotAndWritesNothing) {
    // With no file, the snapshot falls back to pullRequest with updatesLocalMain true. Loading
    // creates no directory and writes no keychain item.
    const auto snapshot = coordinator.loadSnapshot();
    EXPECT_EQ(snapshot, (CommercialOnboardingSnapshot{std::nullopt, CommercialCredentialConfiguration::empty,
                                                      CommercialDeliveryMode::pullRequest, true}));
    EXPECT_FALSE(fs::exists(support));
    EXPECT_EQ(keychain->callCount(Operation::save), 0u);
    EXPECT_EQ(keychain->itemCount(), 0u);
}

TEST_F(CoordinatorTests, RecordedFolderMustStillPassTheCheck) {
    store->store.save(stored());
    auto snapshot = coordinator.loadSnapshot();
    EXPECT_EQ(snapshot.workspaceURL, directoryURL(workspace));
    EXPECT_TRUE(snapshot.isComplete());

    // Once the folder is gone, the workspace no longer passes the check, yet the other fields
    // still come from the file.
    fs::remove(workspace);
    snapshot = coordinator.loadSnapshot();
    EXPECT_FALSE(snapshot.isComplete());
    EXPECT_EQ(snapshot.deliveryMode, CommercialDeliveryMode::commitOnly);  // kept from the file
    EXPECT_FALSE(snapshot.updatesLocalMain);
}

TEST_F(CoordinatorTests, RelativeRecordedPathIsNeverTakenFromTheCurrentDirectory) {
    const auto previous = fs::current_path();
    // The relative path would resolve from here. An incomplete snapshot therefore shows the
    // coordinator rejects relative paths instead of resolving them against the current directory.
    fs::current_path(base);  // "repos" exists relative to here
    store->store.save(stored("repos"));
    const auto snapshot = coordinator.loadSnapshot();
    fs::current_path(previous);
    EXPECT_FALSE(snapshot.isComplete());
    EXPECT_EQ(snapshot.deliveryMode, CommercialDeliveryMode::commitOnly);
}

TEST_F(CoordinatorTests, UnreadableSettingsFailTheLoad) {
    fs::create_directories(support / "Onboarding");
    // Torn JSON in the real file and an exception from the store both surface as
    // settingsReadFailed.
    std::ofstream(support / "Onboarding" / "commercial-settings.json") << "{ torn";
    EXPECT_EQ(failure([&] { coordinator.loadSnapshot(); }), Case::settingsReadFailed);
    store->failLoad = true;
    EXPECT_EQ(failure([&] { coordinator.loadSnapshot(); }), Case::settingsReadFailed);
}

TEST_F(CoordinatorTests, AccessTokenOfEarlierReleasesIsCarriedOver) {
    // The trailing newline is copied unchanged, showing that carry-over moves raw bytes and does
    // not trim them.
    keychain->set(legacyAccessToken, "ghp_legacy\n");
    keychain->set(legacyRefreshToken, "ghr_legacy");
    EXPECT_TRUE(coordinator.loadSnapshot().credentials.githubTokenConfigured);
    EXPECT_EQ(keychain->text(accessToken), "ghp_legacy\n");        // the same bytes
    EXPECT_EQ(keychain->text(legacyAccessToken), "ghp_legacy\n");  // the earlier item stays
    EXPECT_EQ(keychain->item(refreshToken), std::nullopt);         // never the refresh token

    // Once carried over, the earlier service is not consulted again.
    const auto readsBefore = keychain->callCount(Operation::read);
    EXPECT_TRUE(coordinator.loadSnapshot().credentials.githubTokenConfigured);
    EXPECT_EQ(keychain->callCount(Operation::read), readsBefore + 1);
}

TEST_F(CoordinatorTests, CarryOverOnlyWhenTheCurrentItemIsAbsentOrEmpty) {
    keychain->set(legacyAccessToken, "ghp_legacy");
    keychain->set(accessToken, "ghp_current");
    EXPECT_TRUE(coordinator.loadSnapshot().credentials.githubTokenConfigured);
    EXPECT_EQ(keychain->text(accessToken), "ghp_current");
    EXPECT_EQ(keychain->callCount(Operation::save), 0u);

    // An empty byte vector makes the current item present but empty, which triggers carry-over
    // just as absence would.
    keychain->set(accessToken, std::vector<std::uint8_t>{});  // zero bytes count as absent
    EXPECT_TRUE(coordinator.loadSnapshot().credentials.githubTokenConfigured);
    EXPECT_EQ(keychain->text(accessToken), "ghp_legacy");

    // With both items empty there is nothing to carry, so no token counts as configured.
    keychain->set(accessToken, std::vector<std::uint8_t>{});
    keychain->set(legacyAccessToken, std::vector<std::uint8_t>{});
    EXPECT_FALSE(coordinator.loadSnapshot().credentials.githubTokenConfigured);
}

TEST_F(CoordinatorTests, KeychainFailuresWhileLoadingAreCredentialReadFailures) {
    // Each phase reports the same case: reading the current item, reading the earlier one, and
    // saving the copied token. Failures are cleared between phases so only one operation fails at
    // a time.
    keychain->fail(Operation::read, accessToken, denied);
    EXPECT_EQ(failure([&] { coordinator.loadSnapshot(); }), Case::credentialReadFailed);
    keychain->clearFailures();

    keychain->fail(Operation::read, legacyAccessToken, denied);
    EXPECT_EQ(failure([&] { coordinator.loadSnapshot(); }), Case::credentialReadFailed);
    keychain->clearFailures();

    keychain->set(legacyAccessToken, "ghp_legacy");
    keychain->fail(Operation::save, accessToken, denied);
    EXPECT_EQ(failure([&] { coordinator.loadSnapshot(); }), Case::credentialReadFailed);
}

TEST_F(CoordinatorTests, ConfigureStoresTheCheckedFolderAndATrimmedToken) {
    // The setup goes through a symlink. The snapshot and the stored path name the link's target,
    // and the token loses its surrounding spaces, tab and newline.
    fs::create_symlink(workspace, base / "link-to-repos");
    CommercialSetupRequest viaLink{directoryURL(base / "link-to-repos"), " \t ghp_typed \n",
                                   CommercialDeliveryMode::mergeMain, false};
    const auto snapshot = coordinator.configure(viaLink);
    EXPECT_EQ(snapshot, (CommercialOnboardingSnapshot{
                            directoryURL(workspace), {true}, CommercialDeliveryMode::mergeMain, false}));
    EXPECT_TRUE(snapshot.isComplete());
    EXPECT_EQ(keychain->text(accessToken), "ghp_typed");
    // Schema version 2 is written and no expiry is recorded.
    EXPECT_EQ(store->store.load(), (CommercialOnboardingSettings{
                                       2, workspace.string(), CommercialDeliveryMode::mergeMain, false, std::nullopt}));
    // Reloading from disk and keychain gives the same snapshot that configure returned.
    EXPECT_EQ(coordinator.loadSnapshot(), snapshot);
}

TEST_F(CoordinatorTests, ConfigureWithABlankTokenKeepsTheStoredOne) {
    keychain->set(accessToken, "ghp_earlier");
    keychain->set(refreshToken, "ghr_earlier");
    // Blank covers spaces, an ideographic space with a newline, the empty string and no token at
    // all. None of these saves or removes anything.
    for (const auto& token : std::vector<std::optional<std::string>>{"   ", "\u3000\n", "", std::nullopt}) {
        const auto snapshot = coordinator.configure(request(token));
        EXPECT_TRUE(snapshot.credentials.githubTokenConfigured);
    }
    EXPECT_EQ(keychain->text(accessToken), "ghp_earlier");
    EXPECT_EQ(keychain->text(refreshToken), "ghr_earlier");
    EXPECT_EQ(keychain->callCount(Operation::save), 0u);
    EXPECT_EQ(keychain->callCount(Operation::remove), 0u);

    // A blank request leaves the empty stored item in place, so the token reports as not
    // configured.
    keychain->set(accessToken, std::vector<std::uint8_t>{});
    EXPECT_FALSE(coordinator.configure(request("  ")).credentials.githubTokenConfigured);
}

TEST_F(CoordinatorTests, ConfigureFailures) {
    // A folder that fails the check stores nothing at all.
    CommercialSetupRequest missing{directoryURL(base / "missing"), "ghp_token", CommercialDeliveryMode::pullRequest,
                                   true};
    // A missing folder and a non-file URL both fail the check before any keychain or settings
    // write.
    EXPECT_EQ(failure([&] { coordinator.configure(missing); }), Case::workspaceMustBeExistingDirectory);
    CommercialSetupRequest web{*URL::parse("https://example.com/"), "ghp_token", CommercialDeliveryMode::pullRequest,
                               true};
    EXPECT_EQ(failure([&] { coordinator.configure(web); }), Case::workspaceMustBeExistingDirectory);
    EXPECT_EQ(keychain->itemCount(), 0u);
    EXPECT_EQ(store->saves, 0);

    // The token cannot be saved: the settings are not written.
    keychain->fail(Operation::save, accessToken, denied);
    EXPECT_EQ(failure([&] { coordinator.configure(request("ghp_token")); }), Case::credentialWriteFailed);
    EXPECT_EQ(store->saves, 0);
    keychain->clearFailures();

    // The settings cannot be saved: the token saved before stays.
    store->failSave = true;
    // The token was already saved when the settings write failed, and it is not rolled back.
    EXPECT_EQ(failure([&] { coordinator.configure(request("ghp_token")); }), Case::settingsWriteFailed);
    EXPECT_EQ(keychain->text(accessToken), "ghp_token");
    store->failSave = false;

    // The final presence check fails although both are stored.
    keychain->fail(Operation::read, accessToken, denied);
    // After both writes succeed, configure reads the token back to report its presence. That read
    // failing gives credentialReadFailed, while the new token and the settings stay stored.
    EXPECT_EQ(failure([&] { coordinator.configure(request("ghp_second")); }), Case::credentialReadFailed);
    EXPECT_EQ(keychain->text(accessToken), "ghp_second");
    EXPECT_TRUE(store->store.load().has_value());
}

TEST_F(CoordinatorTests, ConfigureClearsARecordedExpiry) {
    // Configure with no token first, so a settings file exists for the grant to record its expiry
    // in.
    coordinator.configure(request(std::nullopt));
    const auto expiry = std::chrono::system_clock::time_point(1'900'000'000s);
    coordinator.saveGitHubGrant("ghp_granted", "ghr_granted", expiry);
    EXPECT_EQ(coordinator.gitHubTokenExpiry(), expiry);
    // A later configure writes settings without the expiry, but the grant's refresh token stays.
    coordinator.configure(request(std::nullopt));
    EXPECT_EQ(coordinator.gitHubTokenExpiry(), std::nullopt);
    EXPECT_EQ(keychain->text(refreshToken), "ghr_granted");
}

TEST_F(CoordinatorTests, GrantsStoreTrimmedTokensAndRecordTheExpiry) {
    coordinator.configure(request(std::nullopt, CommercialDeliveryMode::commitOnly));
    const auto expiry = std::chrono::system_clock::time_point(1'900'000'000s);
    // Both tokens are trimmed before saving. The expiry goes into the settings file, and the
    // delivery mode and workspace path already there are kept.
    EXPECT_EQ(coordinator.saveGitHubGrant(" ghp_granted\n", "\tghr_granted ", expiry),
              CommercialCredentialConfiguration{true});
    EXPECT_EQ(keychain->text(accessToken), "ghp_granted");
    EXPECT_EQ(keychain->text(refreshToken), "ghr_granted");
    const auto settings = store->store.load();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->githubTokenExpiresAt, expiry);
    EXPECT_EQ(settings->deliveryMode, CommercialDeliveryMode::commitOnly);  // the rest kept
    EXPECT_EQ(settings->workspacePath, workspace.string());

    // A blank or missing refresh token leaves the earlier one.
    coordinator.saveGitHubGrant("ghp_second", "  ", std::nullopt);
    coordinator.saveGitHubGrant("ghp_third", std::nullopt, std::nullopt);
    EXPECT_EQ(keychain->text(accessToken), "ghp_third");
    EXPECT_EQ(keychain->text(refreshToken), "ghr_granted");
    EXPECT_EQ(coordinator.gitHubTokenExpiry(), std::nullopt);  // a typed token has no known expiry

    coordinator.saveGitHubGrant("ghp_fourth", "ghr_fourth", expiry);
    // Saving a typed token clears the expiry recorded by the grant just before, yet leaves that
    // grant's refresh token.
    EXPECT_EQ(coordinator.saveGitHubToken("ghp_typed"), CommercialCredentialConfiguration{true});
    EXPECT_EQ(keychain->text(refreshToken), "ghr_fourth");
    EXPECT_EQ(coordinator.gitHubTokenExpiry(), std::nullopt);
}

TEST_F(CoordinatorTests, GrantBeforeAnySetupRecordsNoExpiry) {
    const auto expiry = std::chrono::system_clock::time_point(1'900'000'000s);
    // With no settings file yet, the grant saves the token but creates no file, so the expiry is
    // dropped.
    EXPECT_EQ(coordinator.saveGitHubGrant("ghp_early", "ghr_early", expiry), CommercialCredentialConfiguration{true});
    EXPECT_EQ(keychain->text(accessToken), "ghp_early");
    EXPECT_FALSE(fs::exists(support));
    EXPECT_EQ(coordinator.gitHubTokenExpiry(), std::nullopt);
}

TEST_F(CoordinatorTests, GrantFailures) {
    // Blank access tokens, including whitespace with an ideographic space, are rejected before any
    // keychain save, on both the grant and typed-token paths.
    for (const std::string blank : {"", "  ", "\n\t\u3000"}) {
        EXPECT_EQ(failure([&] { coordinator.saveGitHubGrant(blank, "ghr_x", std::nullopt); }),
                  Case::credentialWriteFailed);
        EXPECT_EQ(failure([&] { coordinator.saveGitHubToken(blank); }), Case::credentialWriteFailed);
    }
    EXPECT_EQ(keychain->callCount(Operation::save), 0u);

    // The access token is saved first; when that save fails, the refresh token is never written.
    keychain->fail(Operation::save, accessToken, denied);
    EXPECT_EQ(failure([&] { coordinator.saveGitHubGrant("ghp_x", "ghr_x", std::nullopt); }),
              Case::credentialWriteFailed);
    EXPECT_EQ(keychain->item(refreshToken), std::nullopt);
    keychain->clearFailures();

    // When only the refresh-token save fails, the access token saved just before it stays.
    keychain->fail(Operation::save, refreshToken, denied);
    EXPECT_EQ(failure([&] { coordinator.saveGitHubGrant("ghp_kept", "ghr_x", std::nullopt); }),
              Case::credentialWriteFailed);
    EXPECT_EQ(keychain->text(accessToken), "ghp_kept");
    keychain->clearFailures();

    // The presence read after saving fails, yet the token itself was written.
    keychain->fail(Operation::read, accessToken, denied);
    EXPECT_EQ(failure([&] { coordinator.saveGitHubToken("ghp_y"); }), Case::credentialReadFailed);
    EXPECT_EQ(keychain->text(accessToken), "ghp_y");
}

TEST_F(CoordinatorTests, ExpiryProblemsNeverFailAGrant) {
    coordinator.configure(request(std::nullopt));
    const auto expiry = std::chrono::system_clock::time_point(1'900'000'000s);
    // A failing settings write or read while recording the expiry still returns a configured
    // result; the expiry is just not kept.
    store->failSave = true;
    EXPECT_EQ(coordinator.saveGitHubGrant("ghp_a", std::nullopt, expiry), CommercialCredentialConfiguration{true});
    store->failSave = false;
    store->failLoad = true;
    EXPECT_EQ(coordinator.saveGitHubGrant("ghp_b", std::nullopt, expiry), CommercialCredentialConfiguration{true});
    EXPECT_EQ(coordinator.gitHubTokenExpiry(), std::nullopt);  // unreadable settings: no expiry, no error
    store->failLoad = false;
    EXPECT_EQ(coordinator.gitHubTokenExpiry(), std::nullopt);  // nothing was recorded
}

TEST_F(CoordinatorTests, AGrantWithAFarExpiryKeepsTheSetupReadable) {
    // A lifetime of centuries from the network saturates at the clock's end; the recorded
    // expiry must not make the settings file unreadable.
    coordinator.configure(request(std::nullopt));
    // Both ends of the clock and a point far beyond ordinary ranges must each round-trip through
    // the settings file. The 2 microsecond tolerance covers precision lost in the stored number.
    for (const auto expiry :
         {std::chrono::system_clock::time_point::max(), std::chrono::system_clock::time_point::min(),
          std::chrono::system_clock::time_point(6'000'000'000s)}) {
        coordinator.saveGitHubGrant("ghp_far", std::nullopt, expiry);
        EXPECT_TRUE(coordinator.loadSnapshot().isComplete());
        const auto recorded = coordinator.gitHubTokenExpiry();
        ASSERT_TRUE(recorded.has_value());
        EXPECT_LT(std::chrono::abs(*recorded - expiry), 2us);
    }
}
