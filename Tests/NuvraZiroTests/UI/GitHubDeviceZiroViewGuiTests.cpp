/*
 * Tests the view and the sheet that show a GitHub device code by driving real GTK widgets. The
 * fixture puts a GitHubDeviceZiroView into a fresh window and counts how often the view calls its
 * open and cancel callbacks, so each test can check which user actions reach them. Buttons are
 * found by their labels and the code label by its widget name, and the clipboard is read back by
 * spinning the main loop until an asynchronous read ends. The sheet test opens a
 * GitHubDeviceZiroSheet over a parent window and checks that cancelling and closing each report
 * one cancel and that a dismissal by the shell reports none.
 */
#include "UI/GitHubDeviceZiroSheet.hpp"
#include "UI/GitHubDeviceZiroView.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <gdkmm/clipboard.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "GuiTestSupport.hpp"

namespace {

using nz::GitHubDeviceZiroSheet;
using nz::GitHubDeviceZiroView;
using namespace nz::test;

class GitHubDeviceZiroViewGuiTests : public ::testing::Test {
protected:
    // GTK has to be initialized before show builds any widget.
    void SetUp() override { initializeGtk(); }
    // The view is managed by the window, so destroying the window takes the view with it; the view
    // pointer is not used after this.
    void TearDown() override {
        if (window) window->destroy();
    }

    // Shows the code "WDJB-MJHT" in a new window, starting in the state chosen by browserOpened,
    // and waits until the view is mapped so that later lookups and clicks act on realized widgets.
    GitHubDeviceZiroView& show(bool browserOpened) {
        window = std::make_unique<Gtk::Window>();
        // The two callbacks only count their calls into openCalls and cancelCalls.
        view = Gtk::make_managed<GitHubDeviceZiroView>(
            "WDJB-MJHT", browserOpened, [this] { ++openCalls; }, [this] { ++cancelCalls; });
        window->set_child(*view);
        window->present();
        EXPECT_TRUE(spinUntil([this] { return view->get_mapped(); }));
        return *view;
    }

    // dynamic_cast yields nullptr when no button carries the label, so the tests use the result
    // both as a widget to click and as a yes or no for whether that button is shown.
    Gtk::Button* button(const std::string& label) {
        return dynamic_cast<Gtk::Button*>(findButtonWithLabel(*view, label));
    }

    // The asynchronous read finishes only while the main loop runs, hence the spin. A failed read
    // is recorded as "<unreadable>" so the wait still ends and the comparison fails instead of
    // hanging, and a wait that times out returns "".
    std::string clipboardText() {
        std::optional<std::string> text;
        view->get_clipboard()->read_text_async([&](Glib::RefPtr<Gio::AsyncResult>& result) {
            try {
                text = view->get_clipboard()->read_text_finish(result);
            } catch (const Glib::Error&) {
                text = "<unreadable>";
            }
        });
        EXPECT_TRUE(spinUntil([&] { return text.has_value(); }));
        return text.value_or("");
    }

    std::unique_ptr<Gtk::Window> window;
    GitHubDeviceZiroView* view = nullptr;
    int openCalls = 0;
    int cancelCalls = 0;
};

TEST_F(GitHubDeviceZiroViewGuiTests, ShowsTheCodeAndCopiesIt) {
    show(false);
    auto* code = findByName<Gtk::Label>(*view, "github-device-code");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->get_text(), "WDJB-MJHT");
    EXPECT_TRUE(code->get_selectable());
    EXPECT_TRUE(showsText(*view, "GitHubでこのコードを入力"));
    EXPECT_TRUE(showsText(*view, "このコードをGitHubの画面に入力します。コピーしてから開くと確実です。"));
    ASSERT_TRUE(button("GitHubを開く"));
    // Before the browser has been opened, the open button is the window's default widget, so
    // Return activates it.
    EXPECT_EQ(window->get_default_widget(), button("GitHubを開く"));
    EXPECT_FALSE(button("もう一度開く"));
    EXPECT_FALSE(showsText(*view, "承認を待っています…"));
    saveScreenshot(*window, "github-device-code");

    // Other text is put on the clipboard first, so reading the code back afterwards proves that
    // the click copied it.
    view->get_clipboard()->set_text("something else");
    ASSERT_TRUE(button("コピー"));
    click(button("コピー"));
    EXPECT_EQ(clipboardText(), "WDJB-MJHT");
    // Once the code is copied, the button shows its new label and the old label is gone.
    EXPECT_TRUE(button("コピーしました"));
    EXPECT_FALSE(button("コピー"));
    // Copying must neither open the browser nor cancel.
    EXPECT_EQ(openCalls, 0);
    EXPECT_EQ(cancelCalls, 0);
}

TEST_F(GitHubDeviceZiroViewGuiTests, AfterTheBrowserWasOpenedItWaitsForApproval) {
    show(false);
    click(button("GitHubを開く"));
    EXPECT_EQ(openCalls, 1);
    // The model marks its code; the open sheet follows in place.
    view->setBrowserOpened(true);
    EXPECT_TRUE(showsText(*view, "ブラウザでコードを入力して承認してください。終わるとこの画面は自動で閉じます。"));
    EXPECT_TRUE(showsText(*view, "承認を待っています…"));
    EXPECT_FALSE(button("GitHubを開く"));
    ASSERT_TRUE(button("もう一度開く"));
    EXPECT_EQ(window->get_default_widget(), nullptr);
    click(button("もう一度開く"));
    // Opening again calls the same open callback, which brings the count from 1 to 2.
    EXPECT_EQ(openCalls, 2);
    saveScreenshot(*window, "github-device-code-waiting");

    click(button("キャンセル"));
    EXPECT_EQ(cancelCalls, 1);
}

TEST(GitHubDeviceZiroSheetGuiTests, CancelAndClosingCancelButDismissDoesNot) {
    initializeGtk();
    Gtk::Window parent;
    parent.present();
    // cancels is how many cancel callbacks the closing action must produce.
    struct Case {
        std::string name;
        std::function<void(GitHubDeviceZiroSheet&)> close;
        int cancels;
    };
    const std::vector<Case> cases{
        {"cancel button", [](GitHubDeviceZiroSheet& sheet) { click(findButtonWithLabel(sheet, "キャンセル")); }, 1},
        {"window closed", [](GitHubDeviceZiroSheet& sheet) { sheet.close(); }, 1},
        {"dismissed by the shell", [](GitHubDeviceZiroSheet& sheet) { sheet.dismiss(); }, 0},
    };
    for (const auto& [name, close, cancels] : cases) {
        SCOPED_TRACE(name);
        int cancelCalls = 0;
        // Each case gets a sheet of its own over the same parent; the open callback does nothing
        // here.
        auto sheet = std::make_unique<GitHubDeviceZiroSheet>(
            &parent, "ABCD-EFGH", false, [] {}, [&cancelCalls] { ++cancelCalls; });
        sheet->present();
        ASSERT_TRUE(spinUntil([&] { return sheet->get_mapped(); }));
        EXPECT_TRUE(sheet->get_modal());
        EXPECT_EQ(sheet->get_transient_for(), &parent);
        close(*sheet);
        // For the dismissed case cancels is 0, so this wait ends at once, and only the pause that
        // follows lets a stray cancel show up.
        spinUntil([&] { return cancelCalls >= cancels; });
        spinFor(std::chrono::milliseconds(20));  // and no second cancel
        EXPECT_EQ(cancelCalls, cancels);
    }
}

}  // namespace
