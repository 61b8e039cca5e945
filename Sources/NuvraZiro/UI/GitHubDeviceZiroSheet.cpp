/*
 * Wraps the device-code view in a modal, fixed-size window whose close request, Escape key and the
 * view's cancel button all call the cancel callback.
 */
#include "UI/GitHubDeviceZiroSheet.hpp"

#include "UI/EscapeKey.hpp"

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
            // dismiss() sets dismissing_ before closing, so a close it starts cancels nothing;
            // returning false lets the window close either way.
            if (!dismissing_) cancel_();
            return false;
        },
        false);
    onEscapeKey(*this, [this] { cancel_(); });
}

void GitHubDeviceZiroSheet::dismiss() {
    dismissing_ = true;
    close();
}

}  // namespace nz
