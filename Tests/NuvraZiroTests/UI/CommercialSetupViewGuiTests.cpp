/*
 * Exercises CommercialSetupView in its own window, with the choose and submit callbacks captured
 * so each test decides when and how they answer. The fixture keeps the latest pending completion
 * for each and records every submitted request, so a test can inspect a request, leave the form
 * busy, then answer with success, an onboarding error or another exception. Helpers find widgets
 * by name, type or label, and pressReturn triggers the window's default action the way Return
 * would. The tests cover the sections shown, which delivery-mode choices appear, when submit is
 * enabled, what a request carries, how errors appear and clear, and that a late answer is ignored.
 */
#include "UI/CommercialSetupView.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtkmm/checkbutton.h>
#include <gtkmm/expander.h>
#include <gtkmm/passwordentry.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

#include "GuiTestSupport.hpp"
#include "Onboarding/CommercialOnboardingError.hpp"

namespace {

using nz::CommercialCredentialConfiguration;
using nz::CommercialDeliveryMode;
using nz::CommercialSetupRequest;
using nz::CommercialSetupView;
using nz::URL;
using namespace nz::test;

class CommercialSetupViewGuiTests : public ::testing::Test {
protected:
    void SetUp() override { initializeGtk(); }
    void TearDown() override {
        if (window) window->destroy();
    }

    // mode and updatesLocalMain are the delivery mode selected at start and the starting value of
    // the local-main toggle.
    CommercialSetupView& show(std::optional<URL> workspace, bool tokenConfigured,
                              CommercialDeliveryMode mode = CommercialDeliveryMode::pullRequest,
                              bool updatesLocalMain = true) {
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(900, 1100);
        // Neither callback answers by itself; each keeps its completion, replacing any earlier
        // one, so a test always answers the latest request.
        view = Gtk::make_managed<CommercialSetupView>(
            std::move(workspace), CommercialCredentialConfiguration{tokenConfigured}, mode, updatesLocalMain,
            [this](std::function<void(std::optional<URL>)> completion) {
                ++chooseCalls;
                pendingChoice = std::move(completion);
            },
            [this](CommercialSetupRequest request, std::function<void(std::exception_ptr)> completion) {
                requests.push_back(std::move(request));
                pendingSubmit = std::move(completion);
            });
        window->set_child(*view);
        window->present();
        EXPECT_TRUE(spinUntil([this] { return view->get_mapped(); }));
        return *view;
    }

    Gtk::Button& submitButton() { return *findByName<Gtk::Button>(*view, "commercial-setup-submit"); }
    Gtk::Widget& errorArea() { return *findWidgetByName(*view, "commercial-setup-error"); }
    Gtk::PasswordEntry& tokenField() {
        return *dynamic_cast<Gtk::PasswordEntry*>(
            findWidget(*view, [](Gtk::Widget& widget) { return dynamic_cast<Gtk::PasswordEntry*>(&widget); }));
    }
    // Looks only inside the delivery-mode group, matching the check button by its label.
    Gtk::CheckButton& modeButton(const std::string& title) {
        auto* group = findWidgetByName(*view, "commercial-setup-delivery-mode");
        return *dynamic_cast<Gtk::CheckButton*>(findWidget(*group, [&](Gtk::Widget& widget) {
            auto* button = dynamic_cast<Gtk::CheckButton*>(&widget);
            return button && std::string(button->get_label()) == title;
        }));
    }
    Gtk::Expander& advanced() {
        return *dynamic_cast<Gtk::Expander*>(
            findWidget(*view, [](Gtk::Widget& widget) { return dynamic_cast<Gtk::Expander*>(&widget); }));
    }
    void clickChoose() { click(findButtonWithLabel(*view, "選択…")); }
    // What Return does in the token field (and anywhere else in the window).
    void pressReturn() { gtk_widget_activate_default(GTK_WIDGET(tokenField().gobj())); }

    std::unique_ptr<Gtk::Window> window;
    CommercialSetupView* view = nullptr;
    int chooseCalls = 0;
    std::function<void(std::optional<URL>)> pendingChoice;
    std::vector<CommercialSetupRequest> requests;
    std::function<void(std::exception_ptr)> pendingSubmit;
};

TEST_F(CommercialSetupViewGuiTests, ShowsEverySectionAndWaitsForAFolder) {
    show(std::nullopt, false);
    for (const char* text : {
             "Nuvra Ziroをセットアップ",
             "コードはMac内で実行され、検証を通った変更だけが届けられます。",
             "1. Workspace",
             "リポジトリを置いてあるフォルダを選択",
             "2. 変更の届け先",
             "検証済みの変更をbranchとして push し、Pull Requestを作成または更新します。",
             "ここで決めるのはアプリ全体の既定です。repositoryごとにWorkbenchで変えられます。",
             "3. GitHub token",
             "対象repositoryへpushできる権限が必要です。あとで設定しても構いません — "
             "実装と検証はtokenなしで最後まで動きます。",
             "CodexにはRuntime起動後、WorkbenchからChatGPTアカウントでサインインします。",
         }) {
        EXPECT_TRUE(showsText(*view, text)) << text;
    }
    // Pull Request is selected because it is the fixture's default mode.
    EXPECT_TRUE(modeButton("Pull Requestを作る").get_active());
    EXPECT_TRUE(modeButton("mainへ直接届ける").get_visible());
    EXPECT_TRUE(modeButton("ローカルにコミットするだけ").get_visible());
    // The advanced section stays hidden for the pull-request mode.
    EXPECT_FALSE(advanced().get_visible());
    // No token is configured, so the configured badge is absent.
    EXPECT_FALSE(showsText(*view, "設定済み"));
    EXPECT_FALSE(errorArea().get_visible());
    EXPECT_EQ(tokenField().get_text(), "");
    EXPECT_EQ(submitButton().get_label(), "セットアップを完了");
    EXPECT_FALSE(submitButton().get_sensitive());
    saveScreenshot(*window, "commercial-setup-empty");

    // Without a folder neither the button nor Return submits.
    pressReturn();
    // The short spin gives any deferred submission a chance to show up before the check.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(requests.empty());

    clickChoose();
    ASSERT_EQ(chooseCalls, 1);
    // Cancelling the panel keeps the placeholder and leaves submit disabled.
    pendingChoice(std::nullopt);
    EXPECT_TRUE(showsText(*view, "リポジトリを置いてあるフォルダを選択"));
    EXPECT_FALSE(submitButton().get_sensitive());

    clickChoose();
    pendingChoice(URL::fileURL("/home/user/Projects", true));
    // A chosen folder is shown as its last component and its parent path.
    EXPECT_TRUE(showsText(*view, "Projects"));
    EXPECT_TRUE(showsText(*view, "/home/user"));
    EXPECT_TRUE(submitButton().get_sensitive());
    // With a folder set, submit is the window default, so Return submits from any focused widget,
    // as shown next with the choose button focused.
    EXPECT_EQ(window->get_default_widget(), &submitButton());
    // Return while the choose button still has the focus.
    findButtonWithLabel(*view, "選択…")->grab_focus();
    pressReturn();
    ASSERT_TRUE(spinUntil([this] { return requests.size() == 1; }));
    EXPECT_EQ(requests[0].workspaceURL, URL::fileURL("/home/user/Projects", true));
}

TEST_F(CommercialSetupViewGuiTests, TheLocalMainChoiceIsOfferedOnlyForMergeMain) {
    show(URL::fileURL("/srv/repos", true), true, CommercialDeliveryMode::pullRequest, true);
    // A configured token shows the badge, yet the field stays empty: the stored token is never put
    // into it.
    EXPECT_TRUE(showsText(*view, "設定済み"));
    EXPECT_EQ(tokenField().get_text(), "");

    modeButton("mainへ直接届ける").set_active(true);
    // The advanced section appears only for the merge-main mode and starts collapsed.
    EXPECT_TRUE(advanced().get_visible());
    EXPECT_EQ(advanced().get_label(), "詳細設定");
    EXPECT_FALSE(advanced().get_expanded());
    EXPECT_TRUE(
        showsText(*view, "検証済みの変更をmainへ fast-forward で届けます。一人で開発しているときに向いています。"));
    advanced().set_expanded(true);
    auto* toggle = findByName<Gtk::CheckButton>(*view, "commercial-setup-local-main");
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->get_label(), "手元のmainも同時に進める");
    // The toggle starts from the updatesLocalMain value passed to show().
    EXPECT_TRUE(toggle->get_active());
    EXPECT_TRUE(
        showsText(*view, "未コミットの変更があるときや、fast-forwardにならないときは手元を触らずに知らせます。"));
    toggle->set_active(false);
    EXPECT_TRUE(showsText(*view, "originだけを進めます。手元は git pull で追いつきます。"));
    saveScreenshot(*window, "commercial-setup-merge-main");

    modeButton("ローカルにコミットするだけ").set_active(true);
    // Commit-only hides the advanced section again and says no token is needed.
    EXPECT_FALSE(advanced().get_visible());
    EXPECT_TRUE(showsText(*view, "いまの届け先ではpushしないため、tokenは要りません。"));
    EXPECT_TRUE(
        showsText(*view, "検証済みの変更をローカルのbranchに残すだけで、pushはしません。GitHub tokenは要りません。"));

    // The hidden toggle's last value is still submitted.
    click(&submitButton());
    ASSERT_EQ(requests.size(), 1u);
    // The request carries commit-only together with the toggle's last value, false.
    EXPECT_EQ(requests[0].deliveryMode, CommercialDeliveryMode::commitOnly);
    EXPECT_FALSE(requests[0].updatesLocalMain);
}

TEST_F(CommercialSetupViewGuiTests, SubmitsTheRequestAsTypedAndIsBusyUntilItAnswers) {
    show(URL::fileURL("/srv/repos", true), false, CommercialDeliveryMode::mergeMain, true);
    // Whitespace is kept: the token reaches the request exactly as typed.
    tokenField().set_text("  ghp_typed token \t");
    click(&submitButton());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].workspaceURL, URL::fileURL("/srv/repos", true));
    EXPECT_EQ(requests[0].githubToken, std::optional<std::string>("  ghp_typed token \t"));
    EXPECT_EQ(requests[0].deliveryMode, CommercialDeliveryMode::mergeMain);
    EXPECT_TRUE(requests[0].updatesLocalMain);

    // Saving: a spinner instead of the label, the button disabled, the rest usable.
    EXPECT_FALSE(submitButton().get_sensitive());
    EXPECT_TRUE(dynamic_cast<Gtk::Spinner*>(submitButton().get_child()));
    EXPECT_TRUE(tokenField().get_sensitive());
    saveScreenshot(*window, "commercial-setup-saving");
    click(&submitButton());
    EXPECT_EQ(requests.size(), 1u);

    // A null exception_ptr is success: the label comes back, the token field is emptied and no
    // error shows.
    pendingSubmit(nullptr);
    EXPECT_TRUE(submitButton().get_sensitive());
    EXPECT_EQ(submitButton().get_label(), "セットアップを完了");
    EXPECT_EQ(tokenField().get_text(), "");
    EXPECT_FALSE(errorArea().get_visible());

    // An empty field is sent as an empty token.
    click(&submitButton());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].githubToken, std::optional<std::string>(""));
}

TEST_F(CommercialSetupViewGuiTests, AFailedSubmissionShowsItsMessageAndKeepsTheInput) {
    struct Case {
        std::exception_ptr error;
        std::string shown;
    };
    // Onboarding errors show their own description; any other exception shows the generic save
    // message.
    const std::vector<Case> cases{
        {std::make_exception_ptr(nz::CommercialOnboardingError::workspaceMustBeExistingDirectory()),
         nz::CommercialOnboardingError::workspaceMustBeExistingDirectory().description()},
        {std::make_exception_ptr(nz::CommercialOnboardingError::credentialWriteFailed()),
         nz::CommercialOnboardingError::credentialWriteFailed().description()},
        {std::make_exception_ptr(std::runtime_error("disk on fire")), "セットアップを保存できませんでした。"},
    };
    show(URL::fileURL("/srv/repos", true), false);
    // The same form is reused, so each round also shows that a failure keeps the typed token and
    // re-enables submit.
    for (const auto& [error, shown] : cases) {
        SCOPED_TRACE(shown);
        tokenField().set_text("ghp_kept");
        click(&submitButton());
        pendingSubmit(error);
        EXPECT_TRUE(errorArea().get_visible());
        EXPECT_TRUE(showsText(errorArea(), shown));
        EXPECT_EQ(tokenField().get_text(), "ghp_kept");
        EXPECT_TRUE(submitButton().get_sensitive());
    }
    // The last case, a generic exception, leaves the generic message on screen.
    EXPECT_TRUE(showsText(errorArea(), "セットアップを保存できませんでした。"));
    saveScreenshot(*window, "commercial-setup-error");

    // Changing the mode or the token keeps the message; choosing a folder clears it.
    modeButton("ローカルにコミットするだけ").set_active(true);
    tokenField().set_text("ghp_other");
    EXPECT_TRUE(errorArea().get_visible());
    clickChoose();
    pendingChoice(URL::fileURL("/srv/other", true));
    EXPECT_FALSE(errorArea().get_visible());

    // A new submission clears it too, while it runs.
    click(&submitButton());
    pendingSubmit(std::make_exception_ptr(std::runtime_error("again")));
    EXPECT_TRUE(errorArea().get_visible());
    // This second click starts a new submission, which hides the previous error while it is
    // pending.
    click(&submitButton());
    EXPECT_FALSE(errorArea().get_visible());
}

TEST_F(CommercialSetupViewGuiTests, AnAnswerAfterTheFormIsGoneIsDropped) {
    show(URL::fileURL("/srv/repos", true), false);
    click(&submitButton());
    // The completion is copied so it can be called after the view is gone.
    auto completion = pendingSubmit;
    // Unsetting the child releases the managed view; view is nulled so no helper touches it.
    window->unset_child();
    view = nullptr;
    // The test passes if this late answer returns without touching the released view.
    completion(std::make_exception_ptr(std::runtime_error("late")));
    SUCCEED();
}

}  // namespace
