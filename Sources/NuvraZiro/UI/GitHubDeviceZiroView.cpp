/*
 * Builds the device-code panel and redraws it from two flags: browserOpened_ switches between the
 * open button and the waiting row with its reopen button, and copied_ changes the copy button's
 * label. setBrowserOpened and copy each change one flag and call render, which also decides which
 * button Return activates. The default widget is claimed on map and released on unmap, because the
 * window it belongs to is only known once the view has a root.
 */
#include "UI/GitHubDeviceZiroView.hpp"

#include <gdkmm/clipboard.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

#include "UI/ViewStyle.hpp"

namespace nz {

GitHubDeviceZiroView::GitHubDeviceZiroView(std::string userZiro, bool browserOpened, std::function<void()> openBrowser,
                                           std::function<void()> cancel)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 14),
      userZiro_(std::move(userZiro)),
      browserOpened_(browserOpened),
      openBrowser_(std::move(openBrowser)),
      cancel_(std::move(cancel)) {
    installViewStyle();
    set_margin(20);
    // The request excludes the margins: 340 for the content plus 20 on each side makes the sheet
    // 380 wide.
    set_size_request(380 - 2 * 20, -1);

    auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    auto* title = Gtk::make_managed<Gtk::Label>("GitHubでこのコードを入力");
    styleTextLabel(*title, {"heading"});
    heading->append(*title);
    styleTextLabel(explanation_, {"dim-label"});
    // Caps the natural width so the longer explanation wraps instead of widening the sheet.
    explanation_.set_max_width_chars(30);
    heading->append(explanation_);
    append(*heading);

    auto* codeRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    // The code is set once here; nothing later changes it.
    code_.set_text(userZiro_);
    code_.set_name("github-device-code");
    code_.add_css_class("nz-device-code");
    code_.set_selectable(true);
    code_.set_valign(Gtk::Align::CENTER);
    codeRow->append(code_);
    copyButton_.set_valign(Gtk::Align::CENTER);
    copyButton_.signal_clicked().connect(sigc::mem_fun(*this, &GitHubDeviceZiroView::copy));
    codeRow->append(copyButton_);
    append(*codeRow);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* cancelButton = Gtk::make_managed<Gtk::Button>("キャンセル");
    cancelButton->signal_clicked().connect([this] { cancel_(); });
    buttons->append(*cancelButton);
    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_hexpand(true);
    buttons->append(*spacer);
    openButton_.add_css_class("suggested-action");
    // Lets the button show that it takes Return while it is the window's default.
    openButton_.set_receives_default(true);
    openButton_.signal_clicked().connect([this] { openBrowser_(); });
    buttons->append(openButton_);
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    waiting_.append(*spinner);
    auto* waitingText = Gtk::make_managed<Gtk::Label>("承認を待っています…");
    waitingText->add_css_class("dim-label");
    waiting_.append(*waitingText);
    waiting_.set_valign(Gtk::Align::CENTER);
    buttons->append(waiting_);
    // Reopen calls the same callback as the first open button; only which of them is visible
    // depends on browserOpened_.
    reopenButton_.signal_clicked().connect([this] { openBrowser_(); });
    buttons->append(reopenButton_);
    append(*buttons);

    signal_map().connect(sigc::mem_fun(*this, &GitHubDeviceZiroView::updateDefaultWidget));
    signal_unmap().connect([this] {
        auto* window = dynamic_cast<Gtk::Window*>(get_root());
        // Unsets only when the open button is still the default, so a default another view claimed
        // meanwhile survives.
        if (window && window->get_default_widget() == &openButton_) window->unset_default_widget();
    });
    // This first render runs before the view has a root, so updateDefaultWidget returns early and
    // the map handler claims the default later.
    render();
}

void GitHubDeviceZiroView::setBrowserOpened(bool browserOpened) {
    browserOpened_ = browserOpened;
    render();
}

void GitHubDeviceZiroView::copy() {
    // Setting the text replaces every format the clipboard held.
    get_clipboard()->set_text(userZiro_);
    copied_ = true;
    render();
}

void GitHubDeviceZiroView::render() {
    explanation_.set_text(browserOpened_
                              ? "ブラウザでコードを入力して承認してください。終わるとこの画面は自動で閉じます。"
                              : "このコードをGitHubの画面に入力します。コピーしてから開くと確実です。");
    copyButton_.set_label(copied_ ? "コピーしました" : "コピー");
    openButton_.set_visible(!browserOpened_);
    waiting_.set_visible(browserOpened_);
    reopenButton_.set_visible(browserOpened_);
    updateDefaultWidget();
}

void GitHubDeviceZiroView::updateDefaultWidget() {
    // Return opens the page until it was opened once; afterwards no button takes Return.
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    if (!window) return;
    if (browserOpened_) {
        window->unset_default_widget();
    } else {
        window->set_default_widget(openButton_);
        // Keeps the selectable code from taking the focus and showing itself selected.
        openButton_.grab_focus();
    }
}

}  // namespace nz
