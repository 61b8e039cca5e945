#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include "App/AppModel.hpp"
#include "App/AppRuntimeState.hpp"
#include "Onboarding/CommercialSetupRequest.hpp"
#include "Support/MainTask.hpp"
#include "Support/URL.hpp"
#include "UI/GitHubDeviceZiroSheet.hpp"
#include "UI/URIOpener.hpp"
#include "UI/WebWorkbenchView.hpp"

namespace Gtk {
class MessageDialog;
}

namespace nz {

// The window's content: shows the one screen the model's state asks for, starts the model each
// time it comes on screen, and presents the folder panel, the GitHub device-code sheet, the
// token prompt and the update alert. It observes the model and passes every answer of the user
// on to one of the model's methods.
class AppShellView : public Gtk::Box {
public:
    // Shows a folder panel over the parent and answers once: the folder, or nothing.
    using FolderChooser = std::function<void(Gtk::Window* parent, std::function<void(std::optional<URL>)> completion)>;

    static constexpr const char* folderChooserMessage =
        "リポジトリを置いてあるフォルダを選択してください。プロジェクトごとに、この中のリポジトリを指定します。";

    explicit AppShellView(std::shared_ptr<AppModel> model, FolderChooser chooseFolder = systemFolderChooser(),
                          URIOpener openURI = systemURIOpener());
    ~AppShellView() override;

    // A native folder panel: folders only, one at a time, no new folders, confirmed with "選択".
    static FolderChooser systemFolderChooser();

    // The Workbench's "connect GitHub" request: the device flow, else a typed token. The status
    // text for the page, or nothing.
    MainTask<std::optional<std::string>> connectGitHub();
    // The page's "connect GitHub" request: one connection at a time; a request made while one
    // runs is answered nothing at once.
    void requestGitHubConnection(WebWorkbenchView::Reply reply);
    // The Workbench's folder request: the chosen repository's path, or nothing. One panel at a
    // time; a request made while it is open is answered nothing at once.
    void requestWorkspace(WebWorkbenchView::Reply reply);

    // What the window shows now (for tests and assistive checks).
    Gtk::Widget* screen() const { return screen_.get(); }
    GitHubDeviceZiroSheet* deviceSheet() const { return sheet_; }
    Gtk::MessageDialog* updateAlert() const { return alert_; }

private:
    Gtk::Window* window();
    void shown();
    void render();
    void showScreen(std::unique_ptr<Gtk::Widget> screen);
    void renderDeviceSheet();
    void closeDeviceSheet();
    void renderUpdateAlert();
    void closeUpdateAlert();

    // What the screens, the sheet and the alert report.
    void chooseSetupFolder(std::function<void(std::optional<URL>)> completion);
    void submitSetup(CommercialSetupRequest request, std::function<void(std::exception_ptr)> completion);
    void retry();
    void workbenchFailed(RuntimeFailure failure);
    void folderPanelClosed();
    void gitHubConnectionEnded();
    void openGitHubVerificationPage();
    void deviceSheetCancelled();
    void updateAlertAnswered(int response);

    static MainTask<std::optional<std::string>> connectGitHubTask(std::shared_ptr<AppModel> model,
                                                                  std::function<Gtk::Window*()> parent);
    static MainTask<std::optional<std::string>> promptForGitHubToken(std::function<Gtk::Window*()> parent);

    std::shared_ptr<AppModel> model_;
    FolderChooser chooseFolder_;
    URIOpener openURI_;
    std::unique_ptr<Gtk::Widget> screen_;
    GitHubDeviceZiroSheet* sheet_ = nullptr;
    std::string sheetId_;
    Gtk::MessageDialog* alert_ = nullptr;
    std::string alertId_;
    std::optional<URL> alertDownload_;
    bool folderPanelOpen_ = false;
    bool gitHubConnectionRunning_ = false;
};

}  // namespace nz
