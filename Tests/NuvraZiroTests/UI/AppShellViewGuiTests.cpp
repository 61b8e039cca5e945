/*
 * Drives AppShellView in a real GTK window against fake preparer, runtime provider, update checker
 * and GitHub collaborators, and checks which named screen it shows as the model moves through
 * preparing, setup, ready and error. The fixture's show() builds the model and shell, answers
 * folder-chooser requests from chosenFolder (or keeps the completion while holdPanel is set), and
 * records every URL the shell asks to open. Most tests park the preparer's load on the Gate so the
 * model stays on the preparing screen while the test acts. Screens are told apart by widget name,
 * and each check spins the main loop until its condition holds or times out.
 */
#include "UI/AppShellView.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <gtkmm/messagedialog.h>

#include "FakeAppModelCollaborators.hpp"
#include "FakeGitHub.hpp"
#include "FakeRuntimePreparer.hpp"
#include "FakeRuntimeProvider.hpp"
#include "FakeUpdateChecker.hpp"
#include "Gate.hpp"
#include "LocalHTTPServer.hpp"
#include "LoopbackSockets.hpp"
#include "GuiTestSupport.hpp"
#include "TemporaryDirectory.hpp"
#include "UI/GitHubTokenPrompt.hpp"
#include "UI/RuntimeReadyView.hpp"
#include "WebPageScript.hpp"

namespace {

using nz::AppModel;
using nz::AppShellView;
using nz::RuntimeFailure;
using nz::RuntimePresentationState;
using nz::URL;
using namespace nz::test;

class AppShellViewGuiTests : public ::testing::Test {
protected:
    void SetUp() override { initializeGtk(); }
    // The gate is opened first so any load blocked in gate.wait() returns; otherwise joining the
    // main-task workers would wait on it. After the window is destroyed and the workers joined, a
    // short spin lets pending main-loop callbacks run before the next test.
    void TearDown() override {
        gate.open();
        if (window) window->destroy();
        window.reset();
        nz::joinMainTaskWorkers();
        spinFor(std::chrono::milliseconds(50));
    }

    AppShellView& show() {
        // Only the preparer and checker go into the collaborators; the provider reaches the model
        // only through whatever preparer->onPrepare returns.
        auto given = fakeCommercialCollaborators(preparer, checker);
        // A device flow waits long enough between polls for the test to act on its sheet.
        given.deviceFlowWait = [](double) {
            return std::chrono::steady_clock::duration(std::chrono::milliseconds(50));
        };
        model = AppModel::make({std::nullopt, true, true}, std::move(given));
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(1280, 800);
        // The chooser callback counts every call, then either answers at once with chosenFolder
        // or, while holdPanel is set, keeps the completion in heldPanel for the test to call
        // later. The open-URL callback only records.
        shell = Gtk::make_managed<AppShellView>(
            model,
            [this](Gtk::Window*, std::function<void(std::optional<URL>)> completion) {
                ++chooseCalls;
                if (holdPanel) {
                    heldPanel = std::move(completion);
                    return;
                }
                completion(chosenFolder);
            },
            [this](const URL& url) { opened.push_back(url); });
        shell->set_size_request(760, 520);
        window->set_child(*shell);
        window->present();
        // show() returns only once the shell is mapped; if it never is, the EXPECT records a
        // failure and the test goes on.
        EXPECT_TRUE(spinUntil([this] { return shell->get_mapped(); }));
        return *shell;
    }
    // Returns the current screen only when its widget name matches and it casts to Screen; any
    // other name or type gives nullptr, so callers use it both as a test and as a typed lookup.
    template <typename Screen = Gtk::Widget>
    Screen* screenNamed(const std::string& name) {
        auto* screen = shell->screen();
        return screen && std::string(screen->get_name()) == name ? dynamic_cast<Screen*>(screen) : nullptr;
    }
    bool waitForScreen(const std::string& name) {
        return spinUntil([&] { return screenNamed(name) != nullptr; });
    }

    std::shared_ptr<FakeRuntimePreparer> preparer = std::make_shared<FakeRuntimePreparer>();
    std::shared_ptr<FakeRuntimeProvider> provider = std::make_shared<FakeRuntimeProvider>();
    std::shared_ptr<FakeUpdateChecker> checker = std::make_shared<FakeUpdateChecker>();
    // Blocks preparer loads that call gate.wait() until open() is called; waiting() is used below
    // to see how many are blocked.
    Gate gate;
    std::shared_ptr<AppModel> model;
    std::unique_ptr<Gtk::Window> window;
    AppShellView* shell = nullptr;
    std::optional<URL> chosenFolder;
    int chooseCalls = 0;
    // A panel left open until the test answers it.
    bool holdPanel = false;
    // Completion of the held panel; empty until a request arrives while holdPanel is set.
    std::function<void(std::optional<URL>)> heldPanel;
    std::vector<URL> opened;
};

TEST_F(AppShellViewGuiTests, PreparingGivesWayToSetupThenToTheWorkbench) {
    TemporaryDirectory folder;
    // The .git folder makes the temporary directory count as a repository.
    std::filesystem::create_directories(folder.path() / ".git");
    const auto workspace = URL::fileURL(folder.path().string(), true);
    RefusingLoopbackPort refusing;
    // The endpoint points at a loopback port that refuses connections, so the Workbench page
    // cannot load and the ready screen later gives way to the error screen.
    const URL endpoint = *URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/");
    provider->answerHealth({FakeRuntimeProvider::health(nz::RuntimePhase::ready, endpoint)});
    nz::CommercialOnboardingSnapshot configured;
    configured.workspaceURL = workspace;
    // The first load blocks on the gate and returns an empty snapshot, which leads to setup; once
    // configure has run, the second load returns the configured workspace, which lets preparation
    // go on.
    preparer->onLoad = [this, configured] {
        gate.wait();
        return preparer->configureCalls > 0 ? configured : nz::CommercialOnboardingSnapshot{};
    };
    preparer->onConfigure = [configured](const nz::CommercialSetupRequest&) { return configured; };
    preparer->onPrepare = [this](std::stop_token) { return provider; };

    show();
    ASSERT_TRUE(waitForScreen("runtime-preparing"));
    EXPECT_TRUE(showsText(*shell, "Runtimeを準備しています"));
    EXPECT_TRUE(showsText(*shell, "初回起動には少し時間がかかることがあります。"));
    // Waiting until exactly one load is blocked shows the preparing screen is up while the model
    // is inside load, not only before it starts.
    ASSERT_TRUE(spinUntil([&] { return gate.waiting() == 1; }));
    saveScreenshot(*window, "shell-preparing");
    gate.open();
    ASSERT_TRUE(waitForScreen("commercial-setup"));
    saveScreenshot(*window, "shell-setup");

    // The folder is chosen, then Return submits: the form gives way to the preparing screen and
    // then to the Workbench.
    click(findButtonWithLabel(*shell, "選択…"));
    chosenFolder = workspace;
    click(findButtonWithLabel(*shell, "選択…"));
    EXPECT_EQ(chooseCalls, 2);
    auto* submit = findWidgetByName(*shell, "commercial-setup-submit");
    ASSERT_TRUE(submit);
    // Submit turns sensitive only once a folder is set; activate_default then acts as Return on
    // the window's default widget.
    ASSERT_TRUE(spinUntil([&] { return submit->get_sensitive(); }));
    window->activate_default();
    ASSERT_TRUE(waitForScreen("runtime-ready"));
    EXPECT_EQ(preparer->configureCalls, 1);
    // Two loads: the blocked first one and the one after configure.
    EXPECT_EQ(preparer->loadCalls, 2);
    EXPECT_TRUE(showsText(*shell, "Runtime ready"));
    EXPECT_TRUE(showsText(*shell, "127.0.0.1"));
    EXPECT_TRUE(showsText(*shell, "Workbenchを開いています"));
    saveScreenshot(*window, "shell-ready-loading");

    // A Workbench that cannot be reached ends on the error screen.
    ASSERT_TRUE(waitForScreen("runtime-error"));
    EXPECT_TRUE(showsText(*shell, "Workbenchを表示できません"));
    // Reaching the error screen does not stop the runtime provider.
    EXPECT_EQ(provider->stopCalls, 0);
}

TEST_F(AppShellViewGuiTests, TheErrorScreenRetriesAndOffersItsLinkOnlyWithAnAddress) {
    // A throwing load puts up the runtime error with no recovery URL.
    preparer->onLoad = []() -> nz::CommercialOnboardingSnapshot { throw std::runtime_error("disk unavailable"); };
    show();
    ASSERT_TRUE(waitForScreen("runtime-error"));
    EXPECT_TRUE(showsText(*shell, "Runtimeを開始できません"));
    EXPECT_TRUE(showsText(*shell, "Runtimeの状態を確認して、もう一度試してください。"));
    // Without a recovery URL the download widget is absent.
    EXPECT_EQ(findWidgetByName(*shell, "apple-container-download"), nullptr);
    auto* retry = findButtonWithLabel(*shell, "もう一度試す");
    ASSERT_TRUE(retry);
    // Retry is the window default, so Return retries.
    EXPECT_EQ(window->get_default_widget(), retry);
    saveScreenshot(*window, "shell-error");

    // Return (the default action) bootstraps again, and the model reports that failure anew
    // before the test shows one of its own.
    const int loads = preparer->loadCalls;
    int failuresReported = 0;
    // The observer counts only the failure from the retry; it is disconnected before showFailure
    // so the test's own failure is not counted.
    auto reporting = model->runtimeState().observe([&](const RuntimePresentationState& state) {
        if (state.as<RuntimePresentationState::Error>()) ++failuresReported;
    });
    window->activate_default();
    ASSERT_TRUE(spinUntil([&] { return failuresReported == 1; }));
    reporting.disconnect();
    EXPECT_EQ(preparer->loadCalls, loads + 1);

    // The fourth field is the recovery URL; giving one makes the error screen add the download
    // widget, and clicking it passes that URL to the open-URL callback.
    const RuntimeFailure missingTool{"Runtimeを開始できません", "container was not found",
                                     "Appleの署名済みパッケージをインストールして、もう一度試してください。",
                                     *URL::parse("https://github.com/apple/container/releases/latest")};
    model->showFailure(missingTool);
    auto* download = findWidgetByName(*shell, "apple-container-download");
    ASSERT_TRUE(download);
    EXPECT_TRUE(showsText(*shell, "Apple Containerを入手"));
    saveScreenshot(*window, "shell-error-recovery");
    click(download);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], *missingTool.recoveryURL);
}

TEST_F(AppShellViewGuiTests, TheWorkbenchFolderRequestChecksTheRepository) {
    // The load stays blocked, so the model sits on the preparing screen and never reaches setup
    // during the cases.
    preparer->onLoad = [this] {
        gate.wait();
        return nz::CommercialOnboardingSnapshot{};
    };
    show();
    TemporaryDirectory repository;
    std::filesystem::create_directories(repository.path() / ".git");
    TemporaryDirectory plain;
    // Removed between the panel and the check.
    const auto gone = plain.path() / "removed";

    struct Case {
        const char* name;
        std::optional<URL> folder;
        std::optional<std::string> reply;
        bool rejected;
    };
    const std::vector<Case> cases{
        {"nothing chosen", std::nullopt, std::nullopt, false},
        {"a repository", URL::fileURL(repository.path().string(), true),
         std::filesystem::canonical(repository.path()).string(), false},
        {"a folder that is gone", URL::fileURL(gone.string(), true), std::nullopt, true},
    };
    for (const auto& [name, folder, expected, rejected] : cases) {
        SCOPED_TRACE(name);
        model->bootstrap();  // back on the preparing screen
        chosenFolder = folder;
        // The outer optional tells whether the callback has run; the inner one is the answer
        // itself.
        std::optional<std::optional<std::string>> reply;
        shell->requestWorkspace([&](std::optional<std::string> value) { reply = value; });
        ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
        EXPECT_EQ(*reply, expected);
        // Only the removed folder switches to the error screen; cancelling the panel answers
        // nullopt and leaves the screen as it is.
        EXPECT_EQ(screenNamed("runtime-error") != nullptr, rejected);
    }
    // These texts come from the last case, the rejected folder, whose error screen is still shown
    // after the loop.
    for (const char* text : {"リポジトリを選択できません", "選んだフォルダはGitリポジトリではありません。",
                             "`.git` を持つフォルダを選び直してください。"}) {
        EXPECT_TRUE(showsText(*shell, text)) << text;
    }
    EXPECT_EQ(findWidgetByName(*shell, "apple-container-download"), nullptr);
    saveScreenshot(*window, "shell-folder-rejected");
}

TEST_F(AppShellViewGuiTests, TheUpdateAlertHasOneOrTwoButtonsAndClearsTheNotice) {
    preparer->onLoad = [this] {
        gate.wait();
        return nz::CommercialOnboardingSnapshot{};
    };
    show();
    nz::ManualUpdateDescriptor newer;
    newer.version = "2.0";
    newer.build = 2;
    newer.artifactURL = *URL::parse("https://example.com/download");
    struct Case {
        const char* name;
        std::optional<nz::ManualUpdateDescriptor> offered;
        const char* title;
        const char* press;
        std::vector<std::string> buttons;
        size_t opens;
    };
    const std::vector<Case> cases{
        // clang-format off
        {"no download", std::nullopt, "Nuvra Ziroは最新です", "閉じる", {"閉じる"}, 0},
        {"download, closed", newer, "Nuvra Ziro 2.0 を利用できます", "閉じる", {"閉じる", "ダウンロードページを開く"}, 0},
        {"download, opened", newer, "Nuvra Ziro 2.0 を利用できます", "ダウンロードページを開く",
         {"閉じる", "ダウンロードページを開く"}, 1},
        // clang-format on
    };
    for (const auto& [name, offered, title, press, buttons, opens] : cases) {
        SCOPED_TRACE(name);
        opened.clear();
        // The checker answers each check with the case's descriptor, or nullopt for no update.
        checker->onCheck = [offered](std::int64_t, std::stop_token) { return offered; };
        auto check = model->checkForUpdates();
        ASSERT_TRUE(spinUntil([&] { return check.isDone(); }));
        auto* alert = shell->updateAlert();
        ASSERT_TRUE(alert);
        // Waiting for a real width makes the text search and screenshot run on an alert that has
        // been laid out.
        ASSERT_TRUE(spinUntil([&] { return alert->get_mapped() && alert->get_width() > 0; }));
        EXPECT_TRUE(showsText(*alert, title));
        for (const auto& label : buttons) EXPECT_TRUE(findButtonWithLabel(*alert, label)) << label;
        if (buttons.size() == 1) {
            EXPECT_FALSE(findButtonWithLabel(*alert, "ダウンロードページを開く"));
        }
        saveScreenshot(*alert, std::string("update-alert-") + (offered ? "download" : "plain"));
        click(findButtonWithLabel(*alert, press));
        // Either button clears the model's update notice and removes the alert; only the download
        // button opens the artifact URL.
        EXPECT_FALSE(model->updateNotice().get().has_value());
        EXPECT_EQ(shell->updateAlert(), nullptr);
        EXPECT_EQ(opened.size(), opens);
        if (opens) {
            EXPECT_EQ(opened[0], newer.artifactURL);
        }
    }
}

TEST_F(AppShellViewGuiTests, TheDeviceSheetFollowsTheCodeAndTheTokenPromptFollowsAFailedFlow) {
    preparer->onLoad = [this] {
        gate.wait();
        return nz::CommercialOnboardingSnapshot{};
    };
    show();
    const URL verification = *URL::parse("https://github.com/login/device");
    FakeGitHub github;
    github.pollStep = std::chrono::seconds(0);  // the code never expires
    // The fake client makes the model show the device code sheet.
    auto flow = model->connectGitHubByDeviceFlow(github.client());
    ASSERT_TRUE(spinUntil([&] { return shell->deviceSheet() != nullptr; }));
    auto* sheet = shell->deviceSheet();
    ASSERT_TRUE(spinUntil([&] { return sheet->get_mapped() && sheet->get_width() > 0; }));
    EXPECT_TRUE(showsText(*sheet, "WDJB-MJHT"));
    click(findButtonWithLabel(*sheet, "GitHubを開く"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], verification);
    // Opening the page marks the pending code as opened in the browser and keeps the same sheet on
    // screen.
    EXPECT_TRUE(model->gitHubDeviceZiro().get()->browserOpened);
    EXPECT_EQ(shell->deviceSheet(), sheet);
    EXPECT_TRUE(showsText(*sheet, "承認を待っています…"));
    saveScreenshot(*sheet, "shell-device-sheet");
    // Closing the sheet cancels the flow.
    sheet->close();
    // Closing takes effect at once: the flow is marked cancelled, the pending code cleared and the
    // sheet forgotten, while the flow's task finishes later with the cancelled outcome.
    EXPECT_TRUE(model->gitHubDeviceFlowCancelled());
    EXPECT_FALSE(model->gitHubDeviceZiro().get().has_value());
    EXPECT_EQ(shell->deviceSheet(), nullptr);
    ASSERT_TRUE(spinUntil([&] { return flow.isDone(); }));
    EXPECT_EQ(flow.result(), AppModel::GitHubDeviceFlowOutcome::cancelled());

    // A device flow that cannot start falls back to the typed token.
    auto connect = shell->connectGitHub();
    nz::GitHubTokenPrompt* prompt = nullptr;
    // The prompt is its own toplevel window, so it is found by scanning the visible toplevels; the
    // longer timeout leaves room for the device flow to fail first.
    ASSERT_TRUE(spinUntil(
        [&] {
            for (auto* toplevel : Gtk::Window::list_toplevels()) {
                if (auto* found = dynamic_cast<nz::GitHubTokenPrompt*>(toplevel); found && found->get_visible())
                    prompt = found;
            }
            return prompt != nullptr;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(shell->deviceSheet(), nullptr);
    prompt->field().set_text("ghp_typed");
    click(findButtonWithLabel(*prompt, "保存"));
    ASSERT_TRUE(spinUntil([&] { return connect.isDone(); }));
    // Saving answers the connection with "saved" and hands the typed token to the preparer exactly
    // once.
    EXPECT_EQ(connect.result(), std::optional<std::string>("saved"));
    ASSERT_EQ(preparer->savedTokens().size(), 1u);
    EXPECT_EQ(preparer->savedTokens()[0].token, "ghp_typed");
}

TEST_F(AppShellViewGuiTests, AFloodOfPageRequestsOpensOnePanelAndOneConnection) {
    preparer->onLoad = [this] {
        gate.wait();
        return nz::CommercialOnboardingSnapshot{};
    };
    // A local HTTP server that answers the root with a minimal Workbench page.
    LocalHTTPServer runtime([](httplib::Server& routes) {
        routes.Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<!DOCTYPE html><title>Workbench</title><h1>Workbench</h1>",
                                 "text/html; charset=utf-8");
        });
    });
    show();
    // Telling the model the runtime is ready at the local server puts up the ready screen, which
    // loads that page into its web view.
    model->runtimeDidBecomeReady(runtime.url("/"), std::nullopt, std::nullopt);
    auto* ready = screenNamed<nz::RuntimeReadyView>("runtime-ready");
    ASSERT_TRUE(ready);
    ASSERT_TRUE(spinUntil([&] { return !ready->isWorkbenchLoading(); }, std::chrono::seconds(30)));
    WebKitWebView* page = ready->workbench().webView();
    // Posts count messages to the nuvraZiroWorkspace handler in one script and collects each
    // reply, JSON-encoded, or the rejection message, in window.nzAnswers; the script itself
    // evaluates to 0, which is what the ASSERTs on flood check.
    const auto flood = [&](const char* action, int count) {
        return evaluateInPage(
            page, "window.nzAnswers = []; for (let i = 0; i < " + std::to_string(count) +
                      "; i++) window.webkit.messageHandlers.nuvraZiroWorkspace.postMessage({action: '" + action +
                      "'}).then(r => nzAnswers.push(JSON.stringify(r)), e => nzAnswers.push(e.message)); 0");
    };
    // Returns, as a string, how many collected replies equal value.
    const auto answers = [&](const std::string& value) {
        return evaluateInPage(page, "String(nzAnswers.filter(a => a === '" + value + "').length)");
    };

    // While the panel is open every other request is answered nothing at once; the panel's own
    // answer goes to the request that opened it.
    TemporaryDirectory repository;
    std::filesystem::create_directories(repository.path() / ".git");
    holdPanel = true;
    // With 200 requests and the panel held, 199 are answered null at once and one waits for the
    // panel.
    ASSERT_EQ(flood("choose", 200), "0");
    ASSERT_TRUE(spinUntil([&] { return answers("null") == "199"; }));
    EXPECT_EQ(chooseCalls, 1);
    ASSERT_TRUE(heldPanel);
    heldPanel(URL::fileURL(repository.path().string(), true));
    // The reply is JSON.stringify of the canonical path, so it carries quotes; the backslashes
    // escape them inside the single-quoted JavaScript literal that answers builds.
    const std::string chosen = "\\\"" + std::filesystem::canonical(repository.path()).string() + "\\\"";
    EXPECT_TRUE(spinUntil([&] { return answers(chosen) == "1"; }));
    // Once it has answered, the next request opens a panel again.
    holdPanel = false;
    chosenFolder = std::nullopt;
    // With holdPanel cleared and no folder chosen, the new panel answers null at once.
    EXPECT_EQ(postToBridge(page, "{action: 'choose'}"), "value: null");
    EXPECT_EQ(chooseCalls, 2);

    // One GitHub connection at a time: one token prompt, the other requests answered nothing.
    ASSERT_EQ(flood("connect-github", 50), "0");
    ASSERT_TRUE(spinUntil([&] { return answers("null") == "49"; }, std::chrono::seconds(20)));
    std::vector<nz::GitHubTokenPrompt*> prompts;
    ASSERT_TRUE(spinUntil(
        [&] {
            prompts.clear();
            for (auto* toplevel : Gtk::Window::list_toplevels()) {
                if (auto* found = dynamic_cast<nz::GitHubTokenPrompt*>(toplevel); found && found->get_visible()) {
                    prompts.push_back(found);
                }
            }
            return !prompts.empty();
        },
        std::chrono::seconds(20)));
    // Exactly one token prompt is shown for the whole flood.
    ASSERT_EQ(prompts.size(), 1u);
    prompts[0]->field().set_text("ghp_typed");
    click(findButtonWithLabel(*prompts[0], "保存"));
    EXPECT_TRUE(spinUntil([&] { return answers("\\\"saved\\\"") == "1"; }));
    EXPECT_EQ(preparer->savedTokens().size(), 1u);
    // Connecting leaves the ready screen in place.
    EXPECT_NE(screenNamed("runtime-ready"), nullptr);
}

TEST_F(AppShellViewGuiTests, AWorkbenchWhoseFirstLoadIsRefusedShowsTheErrorScreen) {
    preparer->onLoad = [this] {
        gate.wait();
        return nz::CommercialOnboardingSnapshot{};
    };
    // A gateway with no routes, used only for its port.
    LocalHTTPServer gateway([](httplib::Server&) {});
    // A preview address on a localhost subdomain at the gateway's port.
    const std::string preview = "http://abcdefghij012345.localhost:" + std::to_string(gateway.port()) + "/";
    // The runtime sends its first answer to a preview address, which the main frame may not show.
    LocalHTTPServer runtime([preview](httplib::Server& routes) {
        routes.Get("/",
                   [preview](const httplib::Request&, httplib::Response& response) { response.set_redirect(preview); });
    });
    show();
    // The gateway's port is passed along with the runtime address.
    model->runtimeDidBecomeReady(runtime.url("/"), std::nullopt, static_cast<std::uint16_t>(gateway.port()));
    ASSERT_TRUE(waitForScreen("runtime-ready"));
    // The long timeout covers the web view's refused first load, which replaces the ready screen
    // with the error screen.
    ASSERT_TRUE(spinUntil([&] { return screenNamed("runtime-error") != nullptr; }, std::chrono::seconds(30)));
    EXPECT_TRUE(showsText(*shell, "Workbenchを表示できません"));
    EXPECT_TRUE(showsText(*shell, "ローカルのWorkbenchに接続できませんでした。"));
    saveScreenshot(*window, "shell-workbench-first-load-refused");
}

}  // namespace
