/*
 * Lays out the failure's title, message and recovery suggestion as centred wrapped text, with a
 * download button when the failure offers a recovery action and a retry button that is the
 * window's default while the view is mapped.
 */
#include "UI/RuntimeErrorView.hpp"

#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "UI/ViewStyle.hpp"

namespace nz {

namespace {

Gtk::Label& centredText(Gtk::Box& box, const std::string& text, std::initializer_list<const char*> classes) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_wrap(true);
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label->set_justify(Gtk::Justification::CENTER);
    label->set_max_width_chars(1);  // the box's width decides where lines break
    label->set_hexpand(true);
    for (const char* name : classes) label->add_css_class(name);
    box.append(*label);
    return *label;
}

}  // namespace

RuntimeErrorView::RuntimeErrorView(RuntimeFailure failure, std::function<void()> onRetry, URIOpener openURI)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 18),
      failure_(std::move(failure)),
      onRetry_(std::move(onRetry)),
      openURI_(std::move(openURI)) {
    startStatusScreen(*this, "runtime-error", "dialog-warning-symbolic");

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 7);
    texts->set_size_request(460, -1);
    texts->set_halign(Gtk::Align::CENTER);
    centredText(*texts, failure_.title, {"heading"});
    centredText(*texts, failure_.message, {"dim-label"});
    centredText(*texts, failure_.recoverySuggestion, {"caption", "dim-label"});
    append(*texts);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    buttons->set_halign(Gtk::Align::CENTER);
    // presentsRecoveryAction decides whether the button exists; a click still checks recoveryURL
    // and does nothing without one.
    if (failure_.presentsRecoveryAction()) {
        auto* download = Gtk::make_managed<Gtk::Button>("Apple Containerを入手");
        download->set_name("apple-container-download");
        download->signal_clicked().connect([this] {
            if (failure_.recoveryURL) openURI_(*failure_.recoveryURL);
        });
        buttons->append(*download);
    }
    retryButton_.set_name("runtime-error-retry");
    retryButton_.add_css_class("suggested-action");
    retryButton_.set_receives_default(true);
    retryButton_.signal_clicked().connect([this] {
        // The check keeps an empty retry callback from throwing std::bad_function_call; the button
        // then does nothing.
        if (onRetry_) onRetry_();
    });
    buttons->append(retryButton_);
    append(*buttons);

    // Assistive technologies name the whole screen by the failure's title.
    setAccessibleLabel(*this, failure_.title.c_str());

    // Return retries wherever the focus is in the window.
    signal_map().connect(sigc::mem_fun(*this, &RuntimeErrorView::claimDefaultWidget));
    signal_unmap().connect([this] {
        auto* window = dynamic_cast<Gtk::Window*>(get_root());
        // Unsets only when the retry button is still the default, so a default claimed by a newer
        // view survives.
        if (window && window->get_default_widget() == &retryButton_) window->unset_default_widget();
    });
}

void RuntimeErrorView::claimDefaultWidget() {
    // Does nothing before the view sits in a window.
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) window->set_default_widget(retryButton_);
}

}  // namespace nz
