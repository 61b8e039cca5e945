#pragma once

#include <functional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

namespace nz {

// The device-code sheet's content: the user code to type at GitHub, a copy button, and the
// buttons that open GitHub's verification page or cancel the connection.
class GitHubDeviceZiroView : public Gtk::Box {
public:
    GitHubDeviceZiroView(std::string userZiro, bool browserOpened, std::function<void()> openBrowser,
                         std::function<void()> cancel);

    // The code's page was opened (the model marks its code in place): the sheet waits for approval.
    void setBrowserOpened(bool browserOpened);

private:
    void copy();
    void render();
    void updateDefaultWidget();

    std::string userZiro_;
    bool browserOpened_;
    std::function<void()> openBrowser_;
    std::function<void()> cancel_;
    bool copied_ = false;

    Gtk::Label explanation_;
    Gtk::Label code_;
    Gtk::Button copyButton_;
    Gtk::Button openButton_{"GitHubを開く"};
    Gtk::Box waiting_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Button reopenButton_{"もう一度開く"};
};

}  // namespace nz
