#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AppRuntimeState.hpp"
#include "Onboarding/CommercialRuntimePreparing.hpp"
#include "Onboarding/CommercialSetupRequest.hpp"
#include "Onboarding/GitHubDeviceAuthorization.hpp"
#include "Onboarding/GitWorkspaceValidator.hpp"
#include "Platform/AppSettings.hpp"
#include "Platform/Bundle.hpp"
#include "Runtime/LaunchConfiguration.hpp"
#include "Runtime/RuntimeAuthorization.hpp"
#include "Runtime/RuntimeProvider.hpp"
#include "Support/MainTask.hpp"
#include "Support/Published.hpp"
#include "Support/URL.hpp"
#include "Updates/ManualUpdateChecking.hpp"

namespace nz {

// The application's one model: decides which screen the window shows, brings the runtime up,
// and carries out the setup, the GitHub connection and the manual update check.
//
// Lives on the GTK main thread and is always held by std::shared_ptr (create it with make or
// system). Every read and write of its members happens there; its collaborators' blocking calls
// run on MainTask worker threads. Views connect to the Published members' signals.
class AppModel : public std::enable_shared_from_this<AppModel> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // The device code a running device flow shows to the user.
    struct GitHubDeviceZiro {
        std::string id;  // the user code again; identity of the sheet
        std::string userZiro;
        URL verificationURL;
        bool browserOpened = false;

        bool operator==(const GitHubDeviceZiro&) const = default;
    };

    // How a device flow ended.
    struct GitHubDeviceFlowOutcome {
        enum class Case { completed, cancelled, needsManualToken };

        Case outcomeCase = Case::needsManualToken;
        std::string status;  // completed: the status text for the page

        static GitHubDeviceFlowOutcome completed(std::string status) { return {Case::completed, std::move(status)}; }
        static GitHubDeviceFlowOutcome cancelled() { return {Case::cancelled, {}}; }
        static GitHubDeviceFlowOutcome needsManualToken() { return {Case::needsManualToken, {}}; }

        bool operator==(const GitHubDeviceFlowOutcome&) const = default;
    };

    // Asks the user for a token: the text as typed, or nothing when cancelled.
    using TokenPrompt = std::function<MainTask<std::optional<std::string>>()>;

    // What the model builds for itself when a construction argument is absent.
    struct Defaults {
        Bundle bundle;
        AppSettings settings;
        // CommercialRuntimeController::system with the bundle and the tool's location.
        std::function<std::shared_ptr<CommercialRuntimePreparing>(const Bundle& bundle, const URL& containerCLIURL)>
            commercialRuntime;
        // ManualUpdateController::bundled over a URLSessionUpdateManifestFetcher.
        std::function<std::shared_ptr<ManualUpdateChecking>(const Bundle& bundle)> updateChecker;
        // ManagedProcessRuntimeProvider::bundled with the user's home directory as workspace.
        std::function<std::shared_ptr<RuntimeProvider>()> managedRuntimeProvider;
        // Where the `container` tool is looked for when the settings name none.
        std::function<URL()> resolvedContainerCLI;
        // How long the device flow waits for a polling interval given in seconds.
        std::function<std::chrono::steady_clock::duration(double seconds)> deviceFlowWait;

        // The main bundle, AppSettings::system() and the production factories.
        static Defaults system();
    };

    // Prefer make/system; the passkey keeps every model inside a std::shared_ptr.
    AppModel(Passkey, LaunchConfiguration configuration, std::shared_ptr<RuntimeProvider> runtimeProvider,
             std::shared_ptr<CommercialRuntimePreparing> commercialRuntime,
             std::shared_ptr<ManualUpdateChecking> updateChecker, std::optional<std::int64_t> currentBuild,
             std::optional<std::string> currentVersion, Defaults defaults);

    // Absent arguments are built from defaults. Starts no work and never throws.
    static std::shared_ptr<AppModel> make(LaunchConfiguration configuration,
                                          std::shared_ptr<RuntimeProvider> runtimeProvider = nullptr,
                                          std::shared_ptr<CommercialRuntimePreparing> commercialRuntime = nullptr,
                                          std::shared_ptr<ManualUpdateChecking> updateChecker = nullptr,
                                          std::optional<std::int64_t> currentBuild = std::nullopt,
                                          std::optional<std::string> currentVersion = std::nullopt,
                                          Defaults defaults = Defaults::system());
    // The application's model: everything built from the system defaults.
    static std::shared_ptr<AppModel> system(LaunchConfiguration configuration);

    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Cancels the running bootstrap and starts a new one; returns at once with the task it
    // started, or nothing when the outcome was decided on the spot.
    std::optional<MainTask<>> bootstrap();
    // Publishes the preview port, then the ready state.
    void runtimeDidBecomeReady(const URL& endpoint, std::optional<RuntimeAuthorization> authorization,
                               std::optional<std::uint16_t> previewGatewayPort);
    // The error screen for any error of bootstrap or start (the release page on the default
    // GitHub host; the model itself uses its settings' host).
    static RuntimeFailure presentationFailure(std::exception_ptr error);
    static RuntimeFailure presentationFailure(const std::exception& error);

    // The setup form's submit: throws the preparer's error, or bundledRuntimeUnavailable.
    MainTask<> configureCommercialRuntime(CommercialSetupRequest request);
    // GitHub's device flow; with no client given, the bundle's client on the settings' host.
    MainTask<GitHubDeviceFlowOutcome> connectGitHubByDeviceFlow(
        std::optional<GitHubDeviceAuthorization> authorization = std::nullopt);
    // A typed token: "saved" or nothing.
    MainTask<std::optional<std::string>> connectGitHub(TokenPrompt prompt);
    // One manual update check; publishes its notice.
    MainTask<> checkForUpdates();

    // Published state (observed by the views).
    Published<RuntimePresentationState> runtimeState;
    Published<std::optional<std::uint16_t>> previewGatewayPort;
    Published<std::optional<UpdateNotice>> updateNotice;
    Published<bool> isCheckingForUpdates{false};

    // Never changes after construction.
    const LaunchConfiguration configuration;
    // Written only by the commercial bootstrap, once; never cleared.
    std::shared_ptr<RuntimeProvider> runtimeProvider;
    const std::shared_ptr<const CommercialWorkspaceValidating> workspaceValidator;
    std::shared_ptr<CommercialRuntimePreparing> commercialRuntime;
    std::optional<RuntimeFailure> commercialRuntimeInitializationFailure;
    std::shared_ptr<ManualUpdateChecking> updateChecker;
    std::optional<std::string> updateCheckerInitializationFailure;
    std::int64_t currentBuild = 0;
    std::string currentVersion;
    bool usesConfiguredWorkbenchURL = false;
    std::optional<MainTask<>> bootstrapTask;

    Published<std::optional<GitHubDeviceZiro>> gitHubDeviceZiro;
    // Set by the device-code sheet to stop the flow; read by the flow as it polls.
    bool gitHubDeviceFlowCancelled = false;

    const AppSettings& settings() const { return defaults_.settings; }

    // "CFBundleVersion" read as a signed decimal integer; anything else gives 0.
    static std::int64_t buildNumber(const Bundle& bundle);
    // "CFBundleShortVersionString" when it is a string, else "unknown".
    static std::string versionString(const Bundle& bundle);

private:
    static MainTask<> commercialBootstrap(std::weak_ptr<AppModel> model,
                                          std::shared_ptr<CommercialRuntimePreparing> preparer);
    static MainTask<> providerBootstrap(std::weak_ptr<AppModel> model, std::shared_ptr<RuntimeProvider> provider);
    static MainTask<> startRuntime(std::weak_ptr<AppModel> model, std::shared_ptr<RuntimeProvider> provider);
    static MainTask<> configureCommercialRuntimeTask(std::shared_ptr<AppModel> self, CommercialSetupRequest request);
    static MainTask<GitHubDeviceFlowOutcome> connectGitHubByDeviceFlowTask(
        std::shared_ptr<AppModel> self, std::optional<GitHubDeviceAuthorization> authorization);
    static MainTask<std::optional<std::string>> connectGitHubTask(std::shared_ptr<AppModel> self, TokenPrompt prompt);
    static MainTask<> checkForUpdatesTask(std::shared_ptr<AppModel> self);
    static std::optional<URL> appleContainerRecoveryURL(std::exception_ptr error, const AppSettings& settings);
    static RuntimeFailure presentationFailure(std::exception_ptr error, const AppSettings& settings);
    // Ends a bootstrap task: quietly when it was cancelled, else on the error screen.
    static void bootstrapFailed(const std::weak_ptr<AppModel>& model, std::exception_ptr error, bool cancelled);

    Defaults defaults_;
};

}  // namespace nz
