#pragma once

#include <functional>
#include <memory>
#include <string>

#include <giomm/menu.h>
#include <giomm/simpleaction.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <sigc++/trackable.h>

#include "App/AppModel.hpp"

namespace nz {

class AppShellView;

// The desktop application: one model, one window showing the shell, and the application menu's
// update command. The model is made when the window is first needed and kept until the end.
// Its slots on the model and the menu end with it (sigc::trackable).
class NuvraZiroApp : public sigc::trackable {
public:
    using ModelFactory = std::function<std::shared_ptr<AppModel>()>;
    using ShellFactory = std::function<AppShellView*(std::shared_ptr<AppModel>)>;

    static constexpr const char* applicationID = "app.nuvra.ziro";
    static constexpr const char* windowTitle = "Nuvra Ziro";
    static constexpr int defaultWidth = 1280;
    static constexpr int defaultHeight = 800;
    static constexpr int minimumWidth = 760;
    static constexpr int minimumHeight = 520;
    static constexpr const char* checkForUpdatesLabel = "アップデートを確認…";
    static constexpr const char* checkingForUpdatesLabel = "アップデートを確認中…";

    // makeShell builds the window's content (a managed widget); by default the shell with the
    // system's folder panel and browser.
    NuvraZiroApp(Glib::RefPtr<Gtk::Application> application, ModelFactory makeModel, ShellFactory makeShell = {});
    ~NuvraZiroApp();
    NuvraZiroApp(const NuvraZiroApp&) = delete;
    NuvraZiroApp& operator=(const NuvraZiroApp&) = delete;

    // The shipped application; returns the main loop's exit status once it has ended.
    static int run(int argc, char** argv);
    // The shipped model: a distributed commercial build that builds all its collaborators.
    static std::shared_ptr<AppModel> systemModel();

    const Glib::RefPtr<Gtk::Application>& application() const { return application_; }
    // Null until the first activation.
    const std::shared_ptr<AppModel>& model() const { return model_; }
    Gtk::ApplicationWindow* window() const { return window_.get(); }
    AppShellView* shell() const { return shell_; }
    const Glib::RefPtr<Gio::Menu>& applicationMenu() const { return applicationMenu_; }
    const Glib::RefPtr<Gio::SimpleAction>& checkForUpdatesAction() const { return checkForUpdates_; }
    // The update item's label as the menu shows it now.
    std::string updateCommandLabel() const;

private:
    void startup();
    void activate();
    void checkForUpdates();
    void renderUpdateCommand();

    Glib::RefPtr<Gtk::Application> application_;
    ModelFactory makeModel_;
    ShellFactory makeShell_;
    std::shared_ptr<AppModel> model_;
    std::unique_ptr<Gtk::ApplicationWindow> window_;
    AppShellView* shell_ = nullptr;
    Glib::RefPtr<Gio::Menu> applicationMenu_;
    Glib::RefPtr<Gio::SimpleAction> checkForUpdates_;
};

}  // namespace nz
