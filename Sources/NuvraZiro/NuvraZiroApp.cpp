#include "NuvraZiroApp.hpp"

#include <glibmm/miscutils.h>
#include <sigc++/adaptors/hide.h>

#include "Support/MainTask.hpp"
#include "UI/AppShellView.hpp"
#include "UI/ContentRuleFolder.hpp"

namespace nz {

namespace {

constexpr const char* checkForUpdatesCommand = "app.check-for-updates";

}  // namespace

NuvraZiroApp::NuvraZiroApp(Glib::RefPtr<Gtk::Application> application, ModelFactory makeModel, ShellFactory makeShell)
    : application_(std::move(application)), makeModel_(std::move(makeModel)), makeShell_(std::move(makeShell)) {
    if (!makeShell_) {
        makeShell_ = [](std::shared_ptr<AppModel> model) { return Gtk::make_managed<AppShellView>(std::move(model)); };
    }
    application_->signal_startup().connect(sigc::mem_fun(*this, &NuvraZiroApp::startup));
    application_->signal_activate().connect(sigc::mem_fun(*this, &NuvraZiroApp::activate));
}

NuvraZiroApp::~NuvraZiroApp() {
    // The window goes before the model it observes; quitting ends nothing of the runtime.
    window_.reset();
}

std::shared_ptr<AppModel> NuvraZiroApp::systemModel() {
    return AppModel::system(LaunchConfiguration{std::nullopt, true, true});
}

int NuvraZiroApp::run(int argc, char** argv) {
    // What killed or quit starts left of their content-rule compilations; earlier builds
    // compiled in the temporary folder.
    ContentRuleFolder::removeStale(ContentRuleFolder::systemParent());
    ContentRuleFolder::removeStale(Glib::get_tmp_dir());
    int status = 0;
    {
        NuvraZiroApp app(Gtk::Application::create(applicationID), systemModel);
        status = app.application()->run(argc, argv);
    }
    // No worker may outlive the objects its result would be handed to.
    joinMainTaskWorkers();
    return status;
}

void NuvraZiroApp::startup() {
    checkForUpdates_ = Gio::SimpleAction::create("check-for-updates");
    checkForUpdates_->signal_activate().connect(sigc::hide(sigc::mem_fun(*this, &NuvraZiroApp::checkForUpdates)));
    checkForUpdates_->set_enabled(false);
    application_->add_action(checkForUpdates_);

    applicationMenu_ = Gio::Menu::create();
    applicationMenu_->append(checkForUpdatesLabel, checkForUpdatesCommand);
    auto menubar = Gio::Menu::create();
    menubar->append_submenu(windowTitle, applicationMenu_);
    application_->set_menubar(menubar);
}

void NuvraZiroApp::activate() {
    // One window: a further activation brings the existing one forward.
    if (window_) {
        window_->present();
        return;
    }
    if (!model_) {
        model_ = makeModel_();
        model_->isCheckingForUpdates().observe(sigc::hide(sigc::mem_fun(*this, &NuvraZiroApp::renderUpdateCommand)));
        renderUpdateCommand();
    }
    window_ = std::make_unique<Gtk::ApplicationWindow>();
    // Added through gtkmm so that hiding the window (closing it) lets the application end.
    application_->add_window(*window_);
    window_->set_title(windowTitle);
    window_->set_default_size(defaultWidth, defaultHeight);
    window_->set_show_menubar(true);
    shell_ = makeShell_(model_);
    shell_->set_size_request(minimumWidth, minimumHeight);
    window_->set_child(*shell_);
    window_->present();
}

std::string NuvraZiroApp::updateCommandLabel() const {
    auto value = applicationMenu_->get_item_attribute(0, Gio::MenuModel::Attribute::LABEL, Glib::VariantType("s"));
    if (!value) return {};
    return Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
}

void NuvraZiroApp::checkForUpdates() {
    // The check runs on as a main-loop task; the command returns at once.
    if (model_) model_->checkForUpdates();
}

void NuvraZiroApp::renderUpdateCommand() {
    const bool checking = model_->isCheckingForUpdates().get();
    checkForUpdates_->set_enabled(model_->configuration().distributionBuild && !checking);
    const char* label = checking ? checkingForUpdatesLabel : checkForUpdatesLabel;
    if (updateCommandLabel() == label) return;
    // A menu item's label cannot change in place: the item is replaced.
    applicationMenu_->remove(0);
    applicationMenu_->insert(0, label, checkForUpdatesCommand);
}

}  // namespace nz
