/*
 * Shows a modal token prompt that owns itself: ask allocates it, and answer hides it, hands the
 * completion the token or nothing, and schedules its deletion. Save, cancel, the close button and
 * Escape all go through answer, whose answered_ flag turns later calls into no-ops, so the
 * completion runs at most once.
 */
#include "UI/GitHubTokenPrompt.hpp"

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "UI/EscapeKey.hpp"
#include "UI/ViewStyle.hpp"

namespace nz {

GitHubTokenPrompt* GitHubTokenPrompt::ask(Gtk::Window* parent, Completion completion) {
    auto* prompt = new GitHubTokenPrompt(parent, std::move(completion));
    prompt->Gtk::Window::present();
    // Focus starts in the field so the token can be pasted at once.
    prompt->field_.grab_focus();
    return prompt;
}

GitHubTokenPrompt::GitHubTokenPrompt(Gtk::Window* parent, Completion completion) : completion_(std::move(completion)) {
    if (parent) set_transient_for(*parent);
    set_modal(true);
    set_resizable(false);
    set_title("GitHubに接続");

    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    content->set_margin(20);
    content->set_size_request(320, -1);
    auto* message = Gtk::make_managed<Gtk::Label>("GitHubに接続");
    styleTextLabel(*message, {"heading"});
    content->append(*message);
    // clang-format off
    auto* information = Gtk::make_managed<Gtk::Label>(
        "対象リポジトリへpushできるアクセストークンを貼り付けてください。保存先はこのMacのKeychainで、次にRuntimeを起動したときから使われます。");
    // clang-format on
    styleTextLabel(*information, {});
    information->set_max_width_chars(40);
    content->append(*information);
    field_.property_placeholder_text() = placeholder;
    setAccessibleLabel(field_, "GitHub token");
    field_.set_size_request(320, 24);
    // Return in the field activates the window's default widget, the save button set below.
    field_.property_activates_default() = true;
    content->append(field_);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    buttons->set_halign(Gtk::Align::END);
    auto* cancel = Gtk::make_managed<Gtk::Button>("キャンセル");
    cancel->signal_clicked().connect([this] { answer(std::nullopt); });
    auto* save = Gtk::make_managed<Gtk::Button>("保存");
    save->add_css_class("suggested-action");
    // The text goes out as typed, untrimmed; an empty field gives an empty string, not nothing.
    save->signal_clicked().connect([this] { answer(std::string(field_.get_text())); });
    buttons->append(*cancel);
    buttons->append(*save);
    content->append(*buttons);
    set_child(*content);
    set_default_widget(*save);

    signal_close_request().connect(
        [this] {
            answer(std::nullopt);
            // true stops GTK's own close; answer hides the window and the idle callback deletes
            // it.
            return true;
        },
        false);
    onEscapeKey(*this, [this] { answer(std::nullopt); });
}

void GitHubTokenPrompt::answer(std::optional<std::string> token) {
    if (answered_) return;
    answered_ = true;
    hide();
    // Moved out first, so the callback outlives the prompt's deletion and answered_ plus the empty
    // member keep it from running twice.
    auto completion = std::move(completion_);
    // Deleted from the main loop, after the signal that answered has returned.
    Glib::signal_idle().connect_once([this] { delete this; });
    completion(std::move(token));
}

}  // namespace nz
