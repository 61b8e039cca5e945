/*
 * Builds the app's runtime model from a set of collaborators, then drives the runtime to a ready
 * endpoint and keeps the screen state current. The constructor picks one of three paths: a
 * provider supplied by the caller, the commercial preparer, or the managed process provider.
 * `bootstrap` then starts a main-loop task that runs slow work through `blocking` and publishes
 * the outcome on `runtimeState_`. Bootstrap tasks hold the model weakly, so a model that is gone
 * ends them quietly. Tasks the user starts, such as setup, GitHub connection, workspace choice and
 * update checks, hold it strongly. Instances must come from `make` or `system`, because
 * `weak_from_this` and `shared_from_this` need shared ownership.
 */
#include "AppModel.hpp"

#include <cstdlib>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include "Onboarding/CommercialRuntimeController.hpp"
#include "Onboarding/CommercialRuntimePreparationError.hpp"
#include "Runtime/Container/AppleContainerRuntimeConfiguration.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Managed/ManagedProcessRuntimeProvider.hpp"
#include "Support/DescribedError.hpp"
#include "Support/Numbers.hpp"
#include "Support/Text.hpp"
#include "Updates/ManualUpdateController.hpp"
#include "Updates/ManualUpdateError.hpp"
#include "Updates/URLSessionUpdateManifestFetcher.hpp"

namespace nz {

// Changing either default host on its own breaks the build, so the device-flow host and the
// release-page host cannot drift apart.
static_assert(AppSettings::defaultGitHubWebHost == GitHubDeviceAuthorization::defaultWebHost,
              "the device flow and the release page speak of the same GitHub");

namespace {

// Every failure built by `presentationFailure` uses this title. The install suggestion is chosen
// only when a recovery URL exists; otherwise the check suggestion is used.
constexpr const char* failureTitle = "Runtimeを開始できません";
constexpr const char* installSuggestion = "Appleの署名済みパッケージをインストールして、もう一度試してください。";
constexpr const char* checkSuggestion = "Runtimeの状態を確認して、もう一度試してください。";

// Why a bootstrap found its runtime unusable after the fact.
class RuntimeBootstrapError : public DescribedError {
public:
    // The message carries the phase's raw value, so the screen shows which non-ready phase the
    // runtime stayed in.
    static RuntimeBootstrapError unhealthyAfterStart(RuntimePhase phase) {
        return RuntimeBootstrapError("Runtime started but health remained " + std::string(rawValue(phase)));
    }
    static RuntimeBootstrapError nonLoopbackEndpoint(const std::string& endpoint) {
        return RuntimeBootstrapError("Runtime returned a non-loopback endpoint: " + endpoint);
    }
    std::string description() const override { return description_; }

private:
    explicit RuntimeBootstrapError(std::string description) : description_(std::move(description)) {}
    std::string description_;
};

// Rethrows in order to classify the error. `DescribedError` is caught before `std::exception`, so
// its description takes precedence over `what()`. Anything that is not an exception gets a fixed
// generic text.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DescribedError& described) {
        return described.description();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "The operation couldn’t be completed.";
    }
}

// `HOME` is used only when it is an absolute path. A relative or empty value falls through to the
// password-database entry for the real user id. When neither is usable the result is empty.
std::optional<URL> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return URL::fileURL(home, true);
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return URL::fileURL(entry->pw_dir, true);
    }
    return std::nullopt;
}

// Ends a task quietly once its model has gone.
std::shared_ptr<AppModel> require(const std::weak_ptr<AppModel>& model) {
    // The `CancellationError` thrown here is the case `bootstrapFailed` swallows, so a task whose
    // model has been destroyed ends without showing anything.
    auto held = model.lock();
    if (!held) throw CancellationError();
    return held;
}

}  // namespace

// Fields not named here keep their default values. The constructor then falls back to the factory
// functions for the update checker, the runtime provider and the commercial runtime, and reads
// build and version from the bundle.
AppModel::Collaborators AppModel::Collaborators::system() {
    return Collaborators{
        .bundle = Bundle::main(),
        .settings = AppSettings::system(),
        .workspaceValidator = std::make_shared<FileSystemGitWorkspaceValidator>(),
        .makeCommercialRuntime =
            [](const Bundle& bundle, const URL& containerCLIURL) {
                return std::shared_ptr<CommercialRuntimePreparing>(
                    CommercialRuntimeController::system(bundle, containerCLIURL));
            },
        .makeUpdateChecker =
            [](const Bundle& bundle) {
                return ManualUpdateController::bundled(bundle, std::make_shared<URLSessionUpdateManifestFetcher>());
            },
        .makeManagedRuntimeProvider = [] { return ManagedProcessRuntimeProvider::bundled(homeDirectory()); },
        .resolvedContainerCLI = [] { return AppleContainerRuntimeConfiguration::resolvedContainerCLI(); },
        .deviceFlowWait =
            [](double seconds) {
                // Converts fractional seconds into a steady-clock duration, dropping any part
                // finer than the clock's tick.
                return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(seconds));
            },
    };
}

// The workspace validator is never left null: a missing one is replaced with the file-system Git
// validator.
AppModel::AppModel(Passkey, LaunchConfiguration configuration, Collaborators collaborators)
    : configuration_(std::move(configuration)),
      collaborators_(std::move(collaborators)),
      workspaceValidator_(collaborators_.workspaceValidator ? std::move(collaborators_.workspaceValidator)
                                                            : std::make_shared<FileSystemGitWorkspaceValidator>()) {
    const Bundle& bundle = collaborators_.bundle;
    // An explicit build or version in the collaborators overrides what the bundle reports.
    currentBuild_ = collaborators_.currentBuild ? *collaborators_.currentBuild : buildNumber(bundle);
    currentVersion_ = collaborators_.currentVersion ? std::move(*collaborators_.currentVersion) : versionString(bundle);

    // A supplied update checker always wins. Only a distribution build without one calls the
    // factory. A non-distribution build without one keeps a null checker.
    auto updateChecker = std::move(collaborators_.updateChecker);
    if (configuration_.distributionBuild && !updateChecker) {
        try {
            updateChecker_ = collaborators_.makeUpdateChecker(bundle);
        } catch (...) {
            // The factory's error is kept as text, and `checkForUpdatesTask` later shows it in
            // place of a generic notice.
            updateCheckerInitializationFailure_ = describe(std::current_exception());
        }
    } else {
        updateChecker_ = std::move(updateChecker);
    }

    auto runtimeProvider = std::move(collaborators_.runtimeProvider);
    auto commercialRuntime = std::move(collaborators_.commercialRuntime);
    // When the caller supplies a provider, both it and any given commercial runtime are used as
    // they are, and no factory runs.
    const bool providerGiven = runtimeProvider != nullptr;
    if (providerGiven) {
        runtimeProvider_ = std::move(runtimeProvider);
        commercialRuntime_ = std::move(commercialRuntime);
    } else if (configuration_.commercialBuild) {
        // In a commercial build `runtimeProvider_` stays null here. `commercialBootstrap` fills it
        // after the preparer has produced one.
        if (commercialRuntime) {
            commercialRuntime_ = std::move(commercialRuntime);
        } else {
            try {
                // A container CLI path set in the settings takes precedence over the automatically
                // resolved one.
                const URL containerCLIURL = collaborators_.settings.containerCLIPath
                                                ? URL::fileURL(*collaborators_.settings.containerCLIPath)
                                                : collaborators_.resolvedContainerCLI();
                commercialRuntime_ = collaborators_.makeCommercialRuntime(bundle, containerCLIURL);
            } catch (...) {
                // A failure to build the preparer is stored, and each later `bootstrap` shows it
                // instead of the generic bundled-runtime-unavailable error.
                commercialRuntimeInitializationFailure_ =
                    presentationFailure(std::current_exception(), collaborators_.settings);
            }
        }
    } else {
        // A non-commercial build with no supplied provider always uses the managed process
        // provider, built from the home directory.
        runtimeProvider_ = collaborators_.makeManagedRuntimeProvider();
        commercialRuntime_ = std::move(commercialRuntime);
    }

    // True only when nothing was supplied, the build is not commercial and a workbench URL is
    // configured. In that case `bootstrap` goes straight to ready and never starts a task.
    usesConfiguredWorkbenchURL_ =
        !providerGiven && !configuration_.commercialBuild && configuration_.workbenchURL.has_value();
}

std::shared_ptr<AppModel> AppModel::make(LaunchConfiguration configuration, Collaborators collaborators) {
    // `make_shared` gives the shared ownership that the `weak_from_this` and `shared_from_this`
    // calls require, and the `Passkey` limits construction to this function.
    return std::make_shared<AppModel>(Passkey{}, std::move(configuration), std::move(collaborators));
}

std::shared_ptr<AppModel> AppModel::system(LaunchConfiguration configuration) {
    return make(std::move(configuration), Collaborators::system());
}

// A missing key, or text that `parseInt64` rejects, yields build 0. For example, "42" gives 42.
std::int64_t AppModel::buildNumber(const Bundle& bundle) {
    const auto text = bundle.string("CFBundleVersion");
    if (!text) return 0;
    return parseInt64(*text).value_or(0);
}

// Falls back to the literal "unknown" when the bundle has no short version string.
std::string AppModel::versionString(const Bundle& bundle) {
    return bundle.string("CFBundleShortVersionString").value_or("unknown");
}

// MARK: Bootstrap

std::optional<MainTask<>> AppModel::bootstrap() {
    // Cancelling the previous task first means only the latest bootstrap publishes a result. Every
    // path then starts from the preparing state.
    if (bootstrapTask_) bootstrapTask_->cancel();
    runtimeState_.set(RuntimePresentationState::preparing());

    if (usesConfiguredWorkbenchURL_ && configuration_.workbenchURL) {
        // The configured URL is taken as ready with no authorization and no preview gateway port.
        runtimeDidBecomeReady(*configuration_.workbenchURL, std::nullopt, std::nullopt);
        return std::nullopt;
    }
    // Built lazily, because it is only needed on the two paths where no runtime exists.
    const auto unavailable = [this] {
        return presentationFailure(
            std::make_exception_ptr(CommercialRuntimePreparationError::bundledRuntimeUnavailable()),
            collaborators_.settings);
    };
    if (configuration_.commercialBuild) {
        if (!commercialRuntime_) {
            runtimeState_.set(RuntimePresentationState::error(
                commercialRuntimeInitializationFailure_ ? *commercialRuntimeInitializationFailure_ : unavailable()));
            return std::nullopt;
        }
        // The task is kept so the next `bootstrap` can cancel it, and it is returned so the caller
        // can await it.
        bootstrapTask_ = commercialBootstrap(weak_from_this(), commercialRuntime_);
        return bootstrapTask_;
    }
    if (!runtimeProvider_) {
        runtimeState_.set(RuntimePresentationState::error(unavailable()));
        return std::nullopt;
    }
    bootstrapTask_ = providerBootstrap(weak_from_this(), runtimeProvider_);
    return bootstrapTask_;
}

// Each slow step runs through `blocking`, followed by a cancellation check. The error is captured
// and handled after the catch block, because C++ does not allow `co_await` inside a handler.
MainTask<> AppModel::commercialBootstrap(std::weak_ptr<AppModel> model,
                                         std::shared_ptr<CommercialRuntimePreparing> preparer) {
    std::exception_ptr failure;
    try {
        co_await taskCancellationCheck();
        auto load = [onboarding = preparer->onboarding()](std::stop_token) { return onboarding->loadSnapshot(); };
        auto snapshot = co_await blocking(load);
        co_await taskCancellationCheck();
        // An incomplete onboarding snapshot puts the screen into setup and ends the task.
        // `configureCommercialRuntimeTask` restarts the bootstrap once setup is complete.
        if (!snapshot.isComplete()) {
            require(model)->runtimeState_.set(RuntimePresentationState::setup(std::move(snapshot)));
            co_return;
        }
        // A provider prepared by an earlier bootstrap is reused, so preparation runs only once per
        // model.
        std::shared_ptr<RuntimeProvider> provider = require(model)->runtimeProvider_;
        if (!provider) {
            auto prepare = [preparer](std::stop_token stop) { return preparer->prepareRuntime(stop); };
            provider = co_await blocking(prepare);
        }
        co_await taskCancellationCheck();
        // The provider is stored before starting, so a failed start does not force the next
        // bootstrap to prepare again.
        require(model)->runtimeProvider_ = provider;
        co_await startRuntime(model, provider);
    } catch (...) {
        failure = std::current_exception();
    }
    // The stop token decides whether the failure may be shown; a replaced task passes `cancelled`
    // as true.
    if (failure) bootstrapFailed(model, failure, (co_await taskStopToken()).stop_requested());
}

// Starts a caller-supplied or managed provider directly, with the same failure handling as the
// commercial path.
MainTask<> AppModel::providerBootstrap(std::weak_ptr<AppModel> model, std::shared_ptr<RuntimeProvider> provider) {
    std::exception_ptr failure;
    try {
        co_await startRuntime(model, provider);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) bootstrapFailed(model, failure, (co_await taskStopToken()).stop_requested());
}

void AppModel::bootstrapFailed(const std::weak_ptr<AppModel>& model, std::exception_ptr error, bool cancelled) {
    // A task that was told to stop leaves the screen to the bootstrap that replaced it, also when
    // the call it was in ended with an error of its own.
    if (cancelled) return;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return;
    } catch (...) {
    }
    // When the model is already gone, the error is dropped; otherwise it becomes the error screen,
    // using the model's own settings for any recovery URL.
    if (auto held = model.lock()) {
        held->runtimeState_.set(
            RuntimePresentationState::error(presentationFailure(error, held->collaborators_.settings)));
    }
}

// Checks health first and skips `start` when the runtime is already ready with an endpoint. Every
// endpoint is passed through `validatedWorkbenchURL`, and one that is rejected fails the bootstrap
// as non-loopback.
MainTask<> AppModel::startRuntime(std::weak_ptr<AppModel> model, std::shared_ptr<RuntimeProvider> provider) {
    auto checkHealth = [provider](std::stop_token stop) { return provider->health(stop); };
    auto start = [provider](std::stop_token stop) { return provider->start(stop); };
    auto health = co_await blocking(checkHealth);
    if (health.phase == RuntimePhase::ready && health.endpoint) {
        // Checking for cancellation before touching the model keeps a replaced task from
        // announcing ready.
        co_await taskCancellationCheck();
        const std::string text = health.endpoint->absoluteString();
        const auto address = LaunchConfiguration::validatedWorkbenchURL(text);
        if (!address) throw RuntimeBootstrapError::nonLoopbackEndpoint(text);
        require(model)->runtimeDidBecomeReady(*address, health.authorization, health.previewGatewayPort);
        co_return;
    }
    // After `start`, health is checked again and must report ready. Any other phase fails the
    // bootstrap.
    auto started = co_await blocking(start);
    health = co_await blocking(checkHealth);
    if (health.phase != RuntimePhase::ready) throw RuntimeBootstrapError::unhealthyAfterStart(health.phase);
    // Health values take precedence over the start results field by field. For example, health
    // with an endpoint but no authorization gives health's endpoint together with the start
    // result's authorization.
    const URL endpoint = health.endpoint ? *health.endpoint : started.endpoint;
    auto authorization = health.authorization ? health.authorization : started.authorization;
    const auto port = health.previewGatewayPort ? health.previewGatewayPort : started.previewGatewayPort;
    co_await taskCancellationCheck();
    const std::string text = endpoint.absoluteString();
    const auto address = LaunchConfiguration::validatedWorkbenchURL(text);
    if (!address) throw RuntimeBootstrapError::nonLoopbackEndpoint(text);
    require(model)->runtimeDidBecomeReady(*address, std::move(authorization), port);
}

void AppModel::runtimeDidBecomeReady(const URL& endpoint, std::optional<RuntimeAuthorization> authorization,
                                     std::optional<std::uint16_t> previewGatewayPort) {
    // The port is updated before the state, so it is already current when ready is published.
    previewGatewayPort_.set(previewGatewayPort);
    runtimeState_.set(RuntimePresentationState::ready(endpoint, std::move(authorization)));
}

void AppModel::showFailure(RuntimeFailure failure) {
    runtimeState_.set(RuntimePresentationState::error(std::move(failure)));
}

// MARK: Failures

RuntimeFailure AppModel::rejectedWorkspaceFailure() {
    // A rejected folder carries no recovery URL, and its text asks for a folder containing `.git`.
    return RuntimeFailure{"リポジトリを選択できません", "選んだフォルダはGitリポジトリではありません。",
                          "`.git` を持つフォルダを選び直してください。", std::nullopt};
}

RuntimeFailure AppModel::presentationFailure(std::exception_ptr error) {
    // Uses default settings, so any recovery URL comes from the default release page.
    return presentationFailure(std::move(error), AppSettings{});
}

RuntimeFailure AppModel::presentationFailure(const std::exception& error) {
    if (const auto* described = dynamic_cast<const DescribedError*>(&error)) {
        // A container runtime error is copied into an `exception_ptr` so it takes the path that
        // can attach a recovery URL. Any other described error gets its description and the check
        // suggestion.
        const auto* container = dynamic_cast<const AppleContainerRuntimeError*>(described);
        if (container) return presentationFailure(std::make_exception_ptr(*container));
        return RuntimeFailure{failureTitle, described->description(), checkSuggestion, std::nullopt};
    }
    return RuntimeFailure{failureTitle, error.what(), checkSuggestion, std::nullopt};
}

RuntimeFailure AppModel::presentationFailure(std::exception_ptr error, const AppSettings& settings) {
    auto recoveryURL = appleContainerRecoveryURL(error, settings);
    const char* suggestion = recoveryURL ? installSuggestion : checkSuggestion;
    return RuntimeFailure{failureTitle, describe(error), suggestion, std::move(recoveryURL)};
}

// Only a missing container CLI or an unsupported version yields the release-page URL. Every other
// error, of any type, yields nothing.
std::optional<URL> AppModel::appleContainerRecoveryURL(std::exception_ptr error, const AppSettings& settings) {
    try {
        std::rethrow_exception(error);
    } catch (const AppleContainerRuntimeError& container) {
        if (container.errorCase() == AppleContainerRuntimeError::Case::containerCLIMissing ||
            container.errorCase() == AppleContainerRuntimeError::Case::unsupportedVersion) {
            return settings.containerReleasePageURL();
        }
    } catch (...) {
    }
    return std::nullopt;
}

// MARK: Setup, GitHub and updates

MainTask<> AppModel::configureCommercialRuntime(CommercialSetupRequest request) {
    // Holds the model strongly for the whole task, unlike the weak hold in the bootstrap tasks.
    return configureCommercialRuntimeTask(shared_from_this(), std::move(request));
}

MainTask<std::optional<URL>> AppModel::chooseWorkspace(URL folder) {
    return chooseWorkspaceTask(shared_from_this(), std::move(folder));
}

MainTask<AppModel::GitHubDeviceFlowOutcome> AppModel::connectGitHubByDeviceFlow(
    std::optional<GitHubDeviceAuthorization> authorization) {
    return connectGitHubByDeviceFlowTask(shared_from_this(), std::move(authorization));
}

MainTask<std::optional<std::string>> AppModel::connectGitHub(TokenPrompt prompt) {
    return connectGitHubTask(shared_from_this(), std::move(prompt));
}

MainTask<> AppModel::checkForUpdates() { return checkForUpdatesTask(shared_from_this()); }

void AppModel::gitHubVerificationPageOpened() {
    // Marks the browser as opened only while a device code is being shown.
    if (gitHubDeviceZiro_.get()) gitHubDeviceZiro_.modify([](auto& shown) { shown->browserOpened = true; });
}

void AppModel::cancelGitHubDeviceFlow() {
    // The polling loop reads this flag after each wait and after each pending poll. Clearing the
    // shown code hides it at once.
    gitHubDeviceFlowCancelled_ = true;
    gitHubDeviceZiro_.set(std::nullopt);
}

void AppModel::dismissUpdateNotice() { updateNotice_.set(std::nullopt); }

MainTask<> AppModel::configureCommercialRuntimeTask(std::shared_ptr<AppModel> self, CommercialSetupRequest request) {
    auto preparer = self->commercialRuntime_;
    // Setup is only possible in a commercial build that has a preparer.
    if (!self->configuration_.commercialBuild || !preparer) {
        throw CommercialRuntimePreparationError::bundledRuntimeUnavailable();
    }
    auto configure = [onboarding = preparer->onboarding(), request](std::stop_token) {
        return onboarding->configure(request);
    };
    auto snapshot = co_await blocking(configure);
    // A complete snapshot runs a full bootstrap, which cancels any bootstrap still running; an
    // incomplete one stays in setup with the new snapshot.
    if (snapshot.isComplete()) {
        self->bootstrap();
    } else {
        self->runtimeState_.set(RuntimePresentationState::setup(std::move(snapshot)));
    }
}

MainTask<std::optional<URL>> AppModel::chooseWorkspaceTask(std::shared_ptr<AppModel> self, URL folder) {
    const auto validator = self->workspaceValidator_;
    // A validator exception counts as rejection, the same as an empty result.
    auto validate = [validator, folder](std::stop_token) -> std::optional<URL> {
        try {
            return validator->validatedWorkspaceURL(folder);
        } catch (...) {
            // What was wrong with the folder is not shown: the screen says what to choose instead.
            return std::nullopt;
        }
    };
    auto repository = co_await blocking(validate);
    // A rejected folder both shows the failure screen and returns empty to the caller.
    if (!repository) self->showFailure(rejectedWorkspaceFailure());
    co_return repository;
}

MainTask<AppModel::GitHubDeviceFlowOutcome> AppModel::connectGitHubByDeviceFlowTask(
    std::shared_ptr<AppModel> self, std::optional<GitHubDeviceAuthorization> authorization) {
    auto preparer = self->commercialRuntime_;
    // Outside a commercial build with a preparer, the caller is always sent to manual token entry.
    if (!self->configuration_.commercialBuild || !preparer) co_return GitHubDeviceFlowOutcome::needsManualToken();

    std::optional<GitHubDeviceAuthorization::Verification> started;
    try {
        if (!authorization) {
            // With no authorization supplied, a client is built from the bundle's client ID (empty
            // when that key is missing), the default HTTP transport, the real clock and the
            // configured web host.
            authorization.emplace(
                self->collaborators_.bundle.string("NuvraZiroGitHubClientID").value_or(""),
                GitHubDeviceAuthorization::httpClientTransport(GitHubDeviceAuthorization::defaultHTTPClientOptions()),
                [] { return GitHubDeviceAuthorization::Clock::now(); }, self->collaborators_.settings.gitHubWebHost);
        }
        const auto client = *authorization;
        auto request = [client](std::stop_token stop) { return client.requestVerification(stop); };
        started = co_await blocking(request);
    } catch (...) {
    }
    // Any failure to obtain a verification, whether thrown or empty, falls back to manual token
    // entry.
    if (!started) co_return GitHubDeviceFlowOutcome::needsManualToken();
    const auto verification = *started;
    const auto client = *authorization;

    // The flag is reset before the code is shown, so a cancel from an earlier flow does not end
    // this one.
    self->gitHubDeviceFlowCancelled_ = false;
    self->gitHubDeviceZiro_.set(
        GitHubDeviceZiro{verification.userZiro, verification.userZiro, verification.verificationURL, false});
    // A stop is either cancellation of the task or the user's cancel.
    const auto stopped = [&self](const std::stop_token& stop) {
        return stop.stop_requested() || self->gitHubDeviceFlowCancelled_;
    };
    // Every exit after the code is shown goes through `end`, so the code never stays on screen
    // after the flow ends.
    const auto end = [&self](GitHubDeviceFlowOutcome outcome) {
        self->gitHubDeviceZiro_.set(std::nullopt);
        return outcome;
    };
    // The stop token is read once and checked on every later pass of the loop.
    const std::stop_token stop = co_await taskStopToken();
    if (stopped(stop)) co_return end(GitHubDeviceFlowOutcome::cancelled());

    // GitHub's "slow_down" asks for 5 more seconds from then on (RFC 8628 section 3.5).
    double interval = verification.interval;
    auto pollOnce = [client, verification](std::stop_token token) { return client.pollForToken(verification, token); };
    for (;;) {
        // Waits before each poll, including the first, as the device flow requires.
        co_await mainLoopSleep(self->collaborators_.deviceFlowWait(interval));
        if (stopped(stop)) co_return end(GitHubDeviceFlowOutcome::cancelled());

        std::optional<GitHubDeviceAuthorization::PollResult> poll;
        try {
            poll = co_await blocking(pollOnce);
        } catch (...) {
        }
        // A poll that throws ends the flow with manual entry rather than retrying.
        if (!poll) co_return end(GitHubDeviceFlowOutcome::needsManualToken());
        if (!poll->grant) {
            if (stopped(stop)) co_return end(GitHubDeviceFlowOutcome::cancelled());
            // The increase persists for every later wait, because `interval` is never reset.
            if (poll->slowDown) interval += GitHubDeviceAuthorization::slowDownIntervalIncrease;
            continue;
        }

        const auto grant = *poll->grant;
        std::optional<CommercialCredentialConfiguration> saved;
        try {
            auto save = [onboarding = preparer->onboarding(), grant](std::stop_token) {
                return onboarding->saveGitHubGrant(grant.accessToken, grant.refreshToken, grant.expiresAt);
            };
            saved = co_await blocking(save);
        } catch (...) {
        }
        // A grant that cannot be saved, or that is saved without a configured token, still falls
        // back to manual entry.
        if (!saved) co_return end(GitHubDeviceFlowOutcome::needsManualToken());
        co_return end(saved->githubTokenConfigured ? GitHubDeviceFlowOutcome::completed("saved")
                                                   : GitHubDeviceFlowOutcome::needsManualToken());
    }
}

MainTask<std::optional<std::string>> AppModel::connectGitHubTask(std::shared_ptr<AppModel> self, TokenPrompt prompt) {
    auto preparer = self->commercialRuntime_;
    if (!self->configuration_.commercialBuild || !preparer) co_return std::nullopt;

    // A dismissed prompt, or an answer of only whitespace such as "   ", returns empty without
    // saving anything.
    const std::optional<std::string> text = co_await prompt();
    if (!text || trimmingWhitespace(*text).empty()) co_return std::nullopt;
    // The token is saved exactly as typed; trimming is used only for the emptiness test.
    const std::string token = *text;
    std::optional<CommercialCredentialConfiguration> saved;
    try {
        auto save = [onboarding = preparer->onboarding(), token](std::stop_token) {
            return onboarding->saveGitHubGrant(token, std::nullopt, std::nullopt);
        };
        saved = co_await blocking(save);
    } catch (...) {
    }
    if (saved && saved->githubTokenConfigured) co_return std::string("saved");
    co_return std::nullopt;
}

MainTask<> AppModel::checkForUpdatesTask(std::shared_ptr<AppModel> self) {
    // Ignored outside distribution builds, and while a check is already running, so checks never
    // overlap.
    if (!self->configuration_.distributionBuild || *self->isCheckingForUpdates_) co_return;
    self->updateNotice_.set(std::nullopt);
    self->isCheckingForUpdates_.set(true);

    std::optional<UpdateNotice> notice;
    // With no checker, the stored factory error is shown if there is one; otherwise the
    // trust-resource-unavailable text is shown.
    if (!self->updateChecker_) {
        notice = UpdateNotice{"アップデートを確認できません",
                              self->updateCheckerInitializationFailure_
                                  ? *self->updateCheckerInitializationFailure_
                                  : ManualUpdateError::trustResourceUnavailable().description(),
                              std::nullopt};
    } else {
        auto checker = self->updateChecker_;
        const std::int64_t build = self->currentBuild_;
        try {
            auto check = [checker, build](std::stop_token stop) { return checker->checkForUpdate(build, stop); };
            const auto descriptor = co_await blocking(check);
            // An empty descriptor means there is no signed update newer than the current build.
            if (!descriptor) {
                notice = UpdateNotice{"Nuvra Ziroは最新です",
                                      "現在のbuild " + std::to_string(build) + "より新しい署名済み更新はありません。",
                                      std::nullopt};
            } else {
                notice = UpdateNotice{"Nuvra Ziro " + descriptor->version + " を利用できます",
                                      "現在は " + self->currentVersion_ + "（build " + std::to_string(build) +
                                          "）です。ダウンロード後に署名済みアプリを手動で置き換えてください。",
                                      descriptor->artifactURL};
            }
        } catch (...) {
            // Any checker error becomes a notice, so the checking flag below is always cleared.
            notice = UpdateNotice{"アップデートを確認できません", describe(std::current_exception()), std::nullopt};
        }
    }
    // The notice is published before the checking flag is cleared.
    self->updateNotice_.set(std::move(notice));
    self->isCheckingForUpdates_.set(false);
}

}  // namespace nz
