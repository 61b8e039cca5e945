#include "UI/GitHubDeviceZiroSheet.hpp"

#include <gtkmm/eventcontrollerkey.h>

namespace nz {

GitHubDeviceZiroSheet::GitHubDeviceZiroSheet(Gtk::Window* parent, std::string userZiro, bool browserOpened,
                                             std::function<void()> openBrowser, std::function<void()> cancel)
    : cancel_(std::move(cancel)),
      view_(std::move(userZiro), browserOpened, std::move(openBrowser), [this] { cancel_(); }) {
    if (parent) set_transient_for(*parent);
    set_modal(true);
    set_resizable(false);
    set_title("GitHub");
    set_child(view_);
    signal_close_request().connect(
        [this] {
            if (!dismissing_) cancel_();
            return false;
        },
        false);
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType) {
            if (keyval != GDK_KEY_Escape) return false;
            cancel_();
            return true;
        },
        false);
    add_controller(keys);
}

void GitHubDeviceZiroSheet::dismiss() {
    dismissing_ = true;
    close();
}

}  // namespace nz
