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
// run on MainTask worker threads. Only the model writes its state: views observe the Published
// properties and act through the named methods.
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

    // What the model works with. A collaborator left empty is built on the road the
    // configuration takes, from the bundle, the settings and the factories.
    struct Collaborators {
        Bundle bundle;
        AppSettings settings{};
        std::shared_ptr<RuntimeProvider> runtimeProvider{};
        std::shared_ptr<CommercialRuntimePreparing> commercialRuntime{};
        std::shared_ptr<ManualUpdateChecking> updateChecker{};
        std::shared_ptr<const CommercialWorkspaceValidating> workspaceValidator{};
        // Nothing: read from the bundle.
        std::optional<std::int64_t> currentBuild{};
        std::optional<std::string> currentVersion{};
        // CommercialRuntimeController::system with the bundle and the tool's location.
        std::function<std::shared_ptr<CommercialRuntimePreparing>(const Bundle& bundle, const URL& containerCLIURL)>
            makeCommercialRuntime{};
        // ManualUpdateController::bundled over a URLSessionUpdateManifestFetcher.
        std::function<std::shared_ptr<ManualUpdateChecking>(const Bundle& bundle)> makeUpdateChecker{};
        // ManagedProcessRuntimeProvider::bundled with the user's home directory as workspace.
        std::function<std::shared_ptr<RuntimeProvider>()> makeManagedRuntimeProvider{};
        // Where the `container` tool is looked for when the settings name none.
        std::function<URL()> resolvedContainerCLI{};
        // How long the device flow waits for a polling interval given in seconds.
        std::function<std::chrono::steady_clock::duration(double seconds)> deviceFlowWait{};

        // The main bundle, AppSettings::system(), the file-system workspace check and the
        // production factories; no collaborator given.
        static Collaborators system();
    };

    // Prefer make/system; the passkey keeps every model inside a std::shared_ptr.
    AppModel(Passkey, LaunchConfiguration configuration, Collaborators collaborators);

    // Builds what is absent from the collaborators. Starts no work and never throws.
    static std::shared_ptr<AppModel> make(LaunchConfiguration configuration, Collaborators collaborators);
    // The application's model: everything built from the system's collaborators.
    static std::shared_ptr<AppModel> system(LaunchConfiguration configuration);

    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // MARK: What the user asks for

    // Cancels the running bootstrap and starts a new one; returns at once with the task it
    // started, or nothing when the outcome was decided on the spot.
    std::optional<MainTask<>> bootstrap();
    // Shows the error screen with this failure (for instance a Workbench that cannot be shown).
    void showFailure(RuntimeFailure failure);
    // The setup form's submit: throws the preparer's error, or bundledRuntimeUnavailable.
    MainTask<> configureCommercialRuntime(CommercialSetupRequest request);
    // Checks a folder the user chose for the Workbench off the main thread: the repository, or
    // nothing after showing rejectedWorkspaceFailure.
    MainTask<std::optional<URL>> chooseWorkspace(URL folder);
    // GitHub's device flow; with no client given, the bundle's client on the settings' host.
    MainTask<GitHubDeviceFlowOutcome> connectGitHubByDeviceFlow(
        std::optional<GitHubDeviceAuthorization> authorization = std::nullopt);
    // The device-code sheet's link was followed.
    void gitHubVerificationPageOpened();
    // The device-code sheet was closed: the flow stops at its next look and the code goes.
    void cancelGitHubDeviceFlow();
    // A typed token: "saved" or nothing.
    MainTask<std::optional<std::string>> connectGitHub(TokenPrompt prompt);
    // One manual update check; publishes its notice.
    MainTask<> checkForUpdates();
    // The update notice has been seen.
    void dismissUpdateNotice();

    // Publishes the preview port, then the ready state.
    void runtimeDidBecomeReady(const URL& endpoint, std::optional<RuntimeAuthorization> authorization,
                               std::optional<std::uint16_t> previewGatewayPort);

    // MARK: Published state (observed by the views)

    const Published<RuntimePresentationState>& runtimeState() const { return runtimeState_; }
    const Published<std::optional<std::uint16_t>>& previewGatewayPort() const { return previewGatewayPort_; }
    const Published<std::optional<UpdateNotice>>& updateNotice() const { return updateNotice_; }
    const Published<bool>& isCheckingForUpdates() const { return isCheckingForUpdates_; }
    const Published<std::optional<GitHubDeviceZiro>>& gitHubDeviceZiro() const { return gitHubDeviceZiro_; }

    // MARK: What the model holds

    const LaunchConfiguration& configuration() const { return configuration_; }
    // Set by the commercial bootstrap once; never cleared.
    const std::shared_ptr<RuntimeProvider>& runtimeProvider() const { return runtimeProvider_; }
    const std::shared_ptr<const CommercialWorkspaceValidating>& workspaceValidator() const {
        return workspaceValidator_;
    }
    const std::shared_ptr<CommercialRuntimePreparing>& commercialRuntime() const { return commercialRuntime_; }
    const std::optional<RuntimeFailure>& commercialRuntimeInitializationFailure() const {
        return commercialRuntimeInitializationFailure_;
    }
    const std::shared_ptr<ManualUpdateChecking>& updateChecker() const { return updateChecker_; }
    const std::optional<std::string>& updateCheckerInitializationFailure() const {
        return updateCheckerInitializationFailure_;
    }
    std::int64_t currentBuild() const { return currentBuild_; }
    const std::string& currentVersion() const { return currentVersion_; }
    bool usesConfiguredWorkbenchURL() const { return usesConfiguredWorkbenchURL_; }
    const std::optional<MainTask<>>& bootstrapTask() const { return bootstrapTask_; }
    // Set when the device-code sheet is closed; read by the flow as it polls.
    bool gitHubDeviceFlowCancelled() const { return gitHubDeviceFlowCancelled_; }
    const AppSettings& settings() const { return collaborators_.settings; }

    // The error screen for any error of bootstrap or start (the release page on the default
    // GitHub host; the model itself uses its settings' host).
    static RuntimeFailure presentationFailure(std::exception_ptr error);
    static RuntimeFailure presentationFailure(const std::exception& error);
    // The error screen of a Workbench folder that is not a Git repository.
    static RuntimeFailure rejectedWorkspaceFailure();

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
    static MainTask<std::optional<URL>> chooseWorkspaceTask(std::shared_ptr<AppModel> self, URL folder);
    static MainTask<GitHubDeviceFlowOutcome> connectGitHubByDeviceFlowTask(
        std::shared_ptr<AppModel> self, std::optional<GitHubDeviceAuthorization> authorization);
    static MainTask<std::optional<std::string>> connectGitHubTask(std::shared_ptr<AppModel> self, TokenPrompt prompt);
    static MainTask<> checkForUpdatesTask(std::shared_ptr<AppModel> self);
    static std::optional<URL> appleContainerRecoveryURL(std::exception_ptr error, const AppSettings& settings);
    static RuntimeFailure presentationFailure(std::exception_ptr error, const AppSettings& settings);
    // Ends a bootstrap task: quietly when it was cancelled, else on the error screen.
    static void bootstrapFailed(const std::weak_ptr<AppModel>& model, std::exception_ptr error, bool cancelled);

    Published<RuntimePresentationState> runtimeState_;
    Published<std::optional<std::uint16_t>> previewGatewayPort_;
    Published<std::optional<UpdateNotice>> updateNotice_;
    Published<bool> isCheckingForUpdates_{false};
    Published<std::optional<GitHubDeviceZiro>> gitHubDeviceZiro_;

    const LaunchConfiguration configuration_;
    Collaborators collaborators_;
    std::shared_ptr<RuntimeProvider> runtimeProvider_;
    const std::shared_ptr<const CommercialWorkspaceValidating> workspaceValidator_;
    std::shared_ptr<CommercialRuntimePreparing> commercialRuntime_;
    std::optional<RuntimeFailure> commercialRuntimeInitializationFailure_;
    std::shared_ptr<ManualUpdateChecking> updateChecker_;
    std::optional<std::string> updateCheckerInitializationFailure_;
    std::int64_t currentBuild_ = 0;
    std::string currentVersion_;
    bool usesConfiguredWorkbenchURL_ = false;
    std::optional<MainTask<>> bootstrapTask_;
    bool gitHubDeviceFlowCancelled_ = false;
};

}  // namespace nz
