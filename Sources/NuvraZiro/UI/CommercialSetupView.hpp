#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/expander.h>
#include <gtkmm/label.h>
#include <gtkmm/passwordentry.h>
#include <gtkmm/scrolledwindow.h>

#include "Onboarding/CommercialCredentialConfiguration.hpp"
#include "Runtime/CommercialDeliveryMode.hpp"
#include "Onboarding/CommercialSetupRequest.hpp"
#include "Support/URL.hpp"

namespace nz {

// The first-run setup form: workspace folder, default delivery mode and an optional GitHub
// token, handed on as one request. It stores nothing itself.
class CommercialSetupView : public Gtk::ScrolledWindow {
public:
    // Runs the folder panel and calls the completion once on the main thread: the folder, or
    // nothing when the panel was cancelled.
    using ChooseWorkspace = std::function<void(std::function<void(std::optional<URL>)>)>;
    // Stores the setup and calls the completion once on the main thread: nullptr on success,
    // else the error.
    using Submit = std::function<void(CommercialSetupRequest, std::function<void(std::exception_ptr)>)>;

    CommercialSetupView(std::optional<URL> initialWorkspaceURL, CommercialCredentialConfiguration configuredCredentials,
                        CommercialDeliveryMode initialDeliveryMode, bool initialUpdatesLocalMain,
                        ChooseWorkspace chooseWorkspace, Submit submit);

    static constexpr const char* genericSaveFailureMessage = "セットアップを保存できませんでした。";

private:
    Gtk::Box& setupSection(const std::string& title);
    void credentialField(Gtk::Box& card, const std::string& title, bool configured);
    bool canSubmit() const { return workspaceURL_.has_value(); }
    void chooseWorkspaceFolder();
    void workspaceChosen(std::optional<URL> folder);
    void submitSetup();
    void setupSubmitted(std::exception_ptr error);
    void deliveryModeToggled(CommercialDeliveryMode mode, Gtk::CheckButton* button);
    void selectDeliveryMode(CommercialDeliveryMode mode);
    void localMainToggled();
    void releaseDefaultWidget();
    void render();
    void claimDefaultWidget();

    CommercialCredentialConfiguration configuredCredentials_;
    ChooseWorkspace chooseWorkspace_;
    Submit submit_;
    std::optional<URL> workspaceURL_;
    CommercialDeliveryMode deliveryMode_;
    bool updatesLocalMain_;
    bool isSaving_ = false;
    std::optional<std::string> errorMessage_;

    Gtk::Box column_{Gtk::Orientation::VERTICAL, 28};
    Gtk::Label workspaceName_;
    Gtk::Label workspaceParent_;
    std::vector<std::pair<CommercialDeliveryMode, Gtk::CheckButton*>> modeButtons_;
    Gtk::Label modeExplanation_;
    Gtk::Expander advanced_{"詳細設定"};
    Gtk::CheckButton localMainToggle_{"手元のmainも同時に進める"};
    Gtk::Label localMainExplanation_;
    Gtk::PasswordEntry tokenEntry_;
    Gtk::Label tokenExplanation_;
    Gtk::Box errorArea_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Label errorLabel_;
    Gtk::Button submitButton_;
};

}  // namespace nz
