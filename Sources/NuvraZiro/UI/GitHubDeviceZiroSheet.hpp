#pragma once

#include <functional>
#include <string>

#include <gtkmm/window.h>

#include "UI/GitHubDeviceZiroView.hpp"

namespace nz {

// Presents the device-code view modally over the main window. Closing the sheet any other way
// than through dismiss() (window close, Escape) acts like its cancel button.
class GitHubDeviceZiroSheet : public Gtk::Window {
public:
    GitHubDeviceZiroSheet(Gtk::Window* parent, std::string userZiro, bool browserOpened,
                          std::function<void()> openBrowser, std::function<void()> cancel);

    GitHubDeviceZiroView& view() { return view_; }
    // Closes the sheet because the code is gone; cancels nothing.
    void dismiss();

private:
    std::function<void()> cancel_;
    bool dismissing_ = false;
    GitHubDeviceZiroView view_;
};

}  // namespace nz
