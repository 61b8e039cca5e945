// The runtime controller with real parts: bundles on disk, the settings file, the XDG
// directories, the image installer and provider against the stand-in `container` tool, and a
// token renewal through the real HTTPS transport against a local fake GitHub.
#include "Onboarding/CommercialRuntimeController.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DescribedErrorPrinting.hpp"
#include "Eventually.hpp"
#include "InMemoryKeychainClient.hpp"
#include "Onboarding/CommercialOnboardingSettingsStore.hpp"
#include "Onboarding/GitWorkspaceValidator.hpp"
#include "RecordingHTTPSServer.hpp"
#include "Runtime/Container/Installer/AppleContainerImageInstaller.hpp"
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "Onboarding/CommercialRuntimePreparationError.hpp"
#include "StandInContainer.hpp"
#include "StandInProvider.hpp"
#include "TemporaryDirectory.hpp"
#include "TestPaths.hpp"
#include "ThrownCase.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::InMemoryKeychainClient;
using test::StandInContainer;
using test::TemporaryDirectory;

// References for the two GitHub credential items, used to read back what a renewal stored.
const KeychainItemReference tokenItem = keychainReference(CommercialCredential::githubToken);
const KeychainItemReference refreshItem = keychainReference(CommercialCredential::githubRefreshToken);

// The build context shipped with the test resources; TestBundle copies it, and ControllerOverFiles
// points its installer straight at it.
fs::path bundledBuildContext() { return test::bundleResourcesDirectory() / "ContainerRuntime"; }

// An application bundle in a private directory: the built build context and an Info.json of its own.
class TestBundle {
public:
    // Copies the build context recursively, then writes Info.json with the given keys, so each
    // case has its own bundle whose metadata decides the image tag.
    explicit TestBundle(const nlohmann::json& info) {
        fs::copy(bundledBuildContext(), resources() / "ContainerRuntime", fs::copy_options::recursive);
        std::ofstream(resources() / "Info.json") << info.dump();
    }
    fs::path resources() const { return directory_.path(); }
    Bundle bundle() const { return Bundle(resources()); }

private:
    // Each bundle lives in its own temporary directory, so cases in one test never share
    // resources.
    TemporaryDirectory directory_{"nz-controller-bundle"};
};

// The XDG directories of a user whose home is a private directory.
StandardDirectories userDirectories(const fs::path& home) {
    // Only these three variables are visible to the lookup; any other name reads as unset, so
    // every derived directory depends on this home alone.
    const std::map<std::string, std::string> environment{
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
    };
    return StandardDirectories(
        [environment](const std::string& name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            // A name outside the map answers nullopt, the same as an unset variable.
            if (found == environment.end()) return std::nullopt;
            return found->second;
        },
        [] { return std::nullopt; });
}

// Every path below the directory at any depth; an empty result shows nothing was created there.
std::vector<fs::path> entriesBelow(const fs::path& directory) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) entries.push_back(entry.path());
    return entries;
}

TEST(CommercialRuntimeControllerIntegrationTests, ABundleWithoutResourcesGivesBundledRuntimeUnavailable) {
    TemporaryDirectory home("nz-controller-home");
    StandInContainer tool;
    // A bundle whose resource path does not exist, so no build context can be found under it.
    const Bundle bundle(home / "NoSuchBundle" / "share" / "NuvraZiro");
    EXPECT_EQ(test::thrownCase<CommercialRuntimePreparationError>([&] {
                  CommercialRuntimeController::system(bundle, tool.executableURL(), userDirectories(home.path()));
              }),
              CommercialRuntimePreparationError::Case::bundledRuntimeUnavailable);
    // The error's user-facing description is pinned to its exact text.
    EXPECT_EQ(CommercialRuntimePreparationError::bundledRuntimeUnavailable().description(),
              "署名済みアプリ内のruntime build contextを確認できませんでした。");
}

TEST(CommercialRuntimeControllerIntegrationTests, SystemNamesTheImageAfterTheBundleAndCreatesNothing) {
    // Three Info.json shapes and their tags: a digest wins and is lower-cased with its colon
    // turned into a dash; without one, version 1.2.0 and build 57 give v1-2-0-b57; values that are
    // not strings are ignored, so the version falls back to 0 while the string build still counts.
    const struct {
        const char* name;
        nlohmann::json info;
        std::string tag;
    } cases[] = {
        {"a context digest",
         {{"NuvraZiroRuntimeContextDigest", "SHA256:AB"}, {"CFBundleShortVersionString", "1.2.0"}},
         "nuvra-code-runtime:install-ctx-sha256-ab"},
        {"no digest",
         {{"CFBundleShortVersionString", "1.2.0"}, {"CFBundleVersion", "57"}},
         "nuvra-code-runtime:install-v1-2-0-b57"},
        {"keys that are not strings",
         {{"NuvraZiroRuntimeContextDigest", 12}, {"CFBundleShortVersionString", 1.2}, {"CFBundleVersion", "57"}},
         "nuvra-code-runtime:install-v0-b57"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        TemporaryDirectory home("nz-controller-home");
        StandInContainer tool;
        const TestBundle bundle(example.info);
        const auto controller =
            CommercialRuntimeController::system(bundle.bundle(), tool.executableURL(), userDirectories(home.path()));

        // The three runtime directories sit under the data home taken from userDirectories, not
        // under the cache home.
        const auto runtime = home / "data" / "Nuvra Ziro" / "Runtime";
        EXPECT_EQ(controller->containerCLIURL(), tool.executableURL());
        EXPECT_EQ(controller->runtimeStateDirectory(), URL::fileURL((runtime / "State").string(), true));
        EXPECT_EQ(controller->codexHomeDirectory(), URL::fileURL((runtime / "CodexHome").string(), true));
        EXPECT_EQ(controller->runtimeWorkDirectory(), URL::fileURL((runtime / "Work").string(), true));
        // system() wires a SystemKeychainClient, and the coordinator must hold that very instance
        // rather than a second client.
        EXPECT_TRUE(std::dynamic_pointer_cast<SystemKeychainClient>(controller->keychain()));
        EXPECT_EQ(controller->coordinator()->keychain(), controller->keychain());
        const auto settingsStore = std::dynamic_pointer_cast<FileCommercialOnboardingSettingsStore>(
            controller->coordinator()->settingsStore());
        ASSERT_TRUE(settingsStore);
        EXPECT_EQ(settingsStore->settingsFileURL().path(),
                  (home / "data" / "Nuvra Ziro" / "Onboarding" / "commercial-settings.json").string());
        // Building the controller must not create anything below the home directory, neither
        // runtime nor onboarding folders.
        EXPECT_TRUE(entriesBelow(home.path()).empty());

        // The installer verifies the bundle's build context and builds under the bundle's tag.
        const auto installer = std::dynamic_pointer_cast<AppleContainerImageInstaller>(controller->imageInstaller());
        ASSERT_TRUE(installer);
        EXPECT_EQ(installer->buildContextURL(), URL::fileURL((bundle.resources() / "ContainerRuntime").string(), true));
        EXPECT_EQ(installer->localTag(), example.tag);
        // install() is called directly here, so the tool records an image under the bundle's tag.
        EXPECT_EQ(installer->install().localTag, example.tag);
        EXPECT_EQ(tool.images().count(example.tag), 1u);
    }
}

// A controller over real files: the settings file and workspace check in a private directory,
// the keychain in memory, the installer against the stand-in tool.
class ControllerOverFiles {
public:
    // The caller gives the tool, the runtime's directories, the provider factory and the
    // renewal; the setup, the keychain and the installer are the object's own.
    explicit ControllerOverFiles(CommercialRuntimeController::Collaborators given)
        : installer(std::make_shared<AppleContainerImageInstaller>(
              given.containerCLIURL, URL::fileURL(bundledBuildContext().string(), true), "ctx-controller-test")) {
        // The coordinator, keychain and installer the caller passed are overwritten here; support
        // and keychain are declared before installer and controller, so both already exist when
        // the body uses them.
        given.onboarding =
            std::make_shared<CommercialOnboardingCoordinator>(CommercialOnboardingCoordinator::Collaborators{
                .settingsStore = std::make_shared<FileCommercialOnboardingSettingsStore>(
                    URL::fileURL(support.path().string(), true)),
                .keychain = keychain,
                .workspaceValidator = std::make_shared<FileSystemGitWorkspaceValidator>(),
            });
        given.keychain = keychain;
        given.imageInstaller = installer;
        // given is moved in last, after its three fields are replaced with the object's own.
        controller = std::make_shared<CommercialRuntimeController>(std::move(given));
    }

    void configure(const fs::path& workspace, const std::optional<std::string>& token) {
        CommercialSetupRequest request;
        request.workspaceURL = URL::fileURL(workspace.string(), true);
        request.githubToken = token;
        request.deliveryMode = CommercialDeliveryMode::mergeMain;
        // configure must report a complete setup; ASSERT_TRUE in this helper returns only from the
        // helper, not from the calling test.
        ASSERT_TRUE(controller->onboarding()->configure(request).isComplete());
    }

    TemporaryDirectory support{"nz-controller-support"};
    std::shared_ptr<InMemoryKeychainClient> keychain = std::make_shared<InMemoryKeychainClient>();
    // Built from the caller's containerCLIURL with the suffix ctx-controller-test, giving the tag
    // nuvra-code-runtime:install-ctx-controller-test checked by the tests below.
    std::shared_ptr<AppleContainerImageInstaller> installer;
    std::shared_ptr<CommercialRuntimeController> controller;
};

TEST(CommercialRuntimeControllerIntegrationTests, TwoConcurrentPreparationsShareOneInstallation) {
    TemporaryDirectory home("nz-controller-home");
    fs::create_directories(home / "Workspace");
    StandInContainer tool;
    // A fixed build digest lets the expected tag@digest image reference be spelled out in full.
    const std::string builtDigest = "sha256:" + std::string(64, 'b');
    tool.setBuildDigest(builtDigest);
    // The next build is delayed half a second, so the second caller arrives while the first
    // installation is still running.
    tool.scriptNext("build", StandInContainer::Response::delayed(0.5));

    const auto runtime = home / "data" / "Nuvra Ziro" / "Runtime";
    ControllerOverFiles setup({
        .containerCLIURL = tool.executableURL(),
        .runtimeStateDirectory = URL::fileURL((runtime / "State").string(), true),
        .codexHomeDirectory = URL::fileURL((runtime / "CodexHome").string(), true),
        .runtimeWorkDirectory = URL::fileURL((runtime / "Work").string(), true),
        .providerFactory = CommercialRuntimeController::defaultProviderFactory(userDirectories(home.path())),
    });
    setup.configure(home / "Workspace", "ghp_typed");

    std::shared_ptr<RuntimeProvider> providers[2];
    std::thread callers[2];
    for (int index = 0; index < 2; ++index) {
        // Each thread writes only its own slot; both are joined before the slots are read.
        callers[index] = std::thread([&, index] { providers[index] = setup.controller->prepareRuntime(); });
    }
    for (auto& caller : callers) caller.join();

    // One build and one tool version check for two preparations: the concurrent calls share a
    // single installation, while each still gets its own provider.
    EXPECT_EQ(tool.invocations("build").size(), 1u);
    EXPECT_EQ(tool.invocations("system version").size(), 1u) << "one installation checked the tool once";
    EXPECT_NE(providers[0], providers[1]);
    for (const auto& provider : providers) {
        const auto containerProvider = std::dynamic_pointer_cast<AppleContainerRuntimeProvider>(provider);
        ASSERT_TRUE(containerProvider);
        const auto& configuration = containerProvider->configuration();
        // The image is pinned by digest as tag@digest, using the digest the tool reported for the
        // build.
        EXPECT_EQ(configuration.image, "nuvra-code-runtime:install-ctx-controller-test@" + builtDigest);
        EXPECT_EQ(configuration.environment, (std::map<std::string, std::string>{{"GITHUB_TOKEN", "ghp_typed"}}));
        EXPECT_EQ(configuration.deliveryMode, CommercialDeliveryMode::mergeMain);
        EXPECT_EQ(containerProvider->runtimeSupportDirectory(), URL::fileURL(runtime.string(), true));
    }
    EXPECT_FALSE(fs::exists(runtime)) << "preparing creates no runtime directory";
    EXPECT_TRUE(tool.invocations("run").empty()) << "nothing is started";
}

TEST(CommercialRuntimeControllerIntegrationTests, APreparedProviderStartsTheRuntimeWithTheRenewedToken) {
    // GitHub renews the token that is ten minutes from its expiry.
    test::RecordingHTTPSServer gitHub([](const test::RecordedRequest&) {
        return test::ScriptedResponse{
            200,
            R"({"access_token":"ghu_renewedOverHTTPS","refresh_token":"ghr_renewedOverHTTPS","expires_in":28800})"};
    });
    CommercialRuntimeController::GitHubRenewal renewal = CommercialRuntimeController::GitHubRenewal::system();
    // The client id is fixed, and the authorization trusts the local server's CA file and targets
    // its authority, so the renewal travels over real HTTPS to it.
    renewal.clientID = [] { return std::optional<std::string>("Iv1.controller"); };
    renewal.authorization = [&gitHub](const std::string& clientID) {
        auto options = GitHubDeviceAuthorization::defaultHTTPClientOptions();
        options.caFile = gitHub.caFile().string();
        return GitHubDeviceAuthorization(
            clientID, GitHubDeviceAuthorization::httpClientTransport(options),
            [] { return GitHubDeviceAuthorization::Clock::now(); }, gitHub.authority());
    };

    // The stand-in road, with the runtime files owned by a non-root user when run as root.
    test::StandInProvider road;
    // Records the configuration the controller built and returns the road's provider, so the test
    // can start that runtime afterwards.
    auto providerFactory =
        [&road](const AppleContainerRuntimeConfiguration& configuration) -> std::shared_ptr<RuntimeProvider> {
        road.configuration = configuration;
        return road.makeProvider();
    };
    ControllerOverFiles setup({
        .containerCLIURL = road.tool.executableURL(),
        .runtimeStateDirectory = URL::fileURL(road.stateDirectory().string(), true),
        .codexHomeDirectory = URL::fileURL((road.support / "CodexHome").string(), true),
        .runtimeWorkDirectory = URL::fileURL((road.support / "Work").string(), true),
        .providerFactory = providerFactory,
        .gitHubRenewal = renewal,
    });
    setup.configure(road.workspace, "ghu_typed");
    // The connected grant expires in ten minutes, well inside the renewal window, so
    // prepareRuntime must renew it first.
    setup.controller->onboarding()->saveGitHubGrant("ghu_connected", "ghr_connected",
                                                    std::chrono::system_clock::now() + 10min);

    setup.controller->prepareRuntime();
    EXPECT_EQ(setup.controller->lastCredentialStorageFailure(), std::nullopt);
    // Exactly one request, carrying the client id, the connected refresh token and the
    // refresh_token grant type.
    ASSERT_EQ(gitHub.requests().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(gitHub.requests()[0].body), (nlohmann::json{{"client_id", "Iv1.controller"},
                                                                                {"refresh_token", "ghr_connected"},
                                                                                {"grant_type", "refresh_token"}}));
    EXPECT_EQ(setup.keychain->text(tokenItem), "ghu_renewedOverHTTPS");
    EXPECT_EQ(setup.keychain->text(refreshItem), "ghr_renewedOverHTTPS");
    const auto expiry = setup.controller->coordinator()->gitHubTokenExpiry();
    ASSERT_TRUE(expiry);
    // Eight hours from renewal puts the new expiry more than seven hours from now.
    EXPECT_GT(*expiry, std::chrono::system_clock::now() + 7h);

    EXPECT_TRUE(road.start().authorization);
    const auto dump = test::FakeRuntimeDump::waitFor(road.runtimeDump);
    ASSERT_TRUE(dump);
    // The runtime receives the renewed token, not the typed one or the connected one.
    EXPECT_EQ(dump->credentials, R"({"GITHUB_TOKEN":"ghu_renewedOverHTTPS"})");
    const auto runs = road.tool.invocations("run");
    ASSERT_EQ(runs.size(), 1u);
    const std::string tag = "nuvra-code-runtime:install-ctx-controller-test";
    EXPECT_EQ(road.provider->configuration().image, tag + "@" + road.tool.images().at(tag));
    // The run invocation names the plain tag, while the provider's configuration pins tag@digest
    // from the tool's image list.
    EXPECT_NE(std::find(runs[0].arguments.begin(), runs[0].arguments.end(), tag), runs[0].arguments.end());
    EXPECT_EQ(road.health().phase, RuntimePhase::ready);
    road.stop();
    // After stop, every runtime process must end within 30 seconds.
    EXPECT_TRUE(test::eventually([&] { return road.liveRuntimeProcesses().empty(); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace nz
