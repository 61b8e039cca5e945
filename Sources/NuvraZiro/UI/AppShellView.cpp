/*
 * Fills the window with one full screen chosen from the model's runtime state and hosts the
 * transient windows that sit above it: the GitHub device-code sheet and the update alert.
 * Observers on the model call render, renderDeviceSheet and renderUpdateAlert, and each of these
 * compares what is shown with the current value before building anything, so repeated
 * notifications are cheap. The sheet and alert are only created while the shell is mapped; shown
 * re-renders them once it is. Page requests for a workspace or a GitHub connection are each gated
 * by a flag, so only one runs at a time, and every request gets a reply.
 */
#include "UI/AppShellView.hpp"

#include <glibmm/main.h>
#include <sigc++/adaptors/hide.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/messagedialog.h>

#include "Support/CompletionAwaiter.hpp"
#include "UI/CommercialSetupView.hpp"
#include "UI/GitHubTokenPrompt.hpp"
#include "UI/RuntimeErrorView.hpp"
#include "UI/RuntimePreparingView.hpp"
#include "UI/RuntimeReadyView.hpp"
#include "UI/ViewCallback.hpp"

namespace nz {

namespace {

// Widgets may be replaced from inside their own signal handlers (a click, a load failure):
// they are deleted once that emission has returned.
template <typename Owned>
void deleteLater(Owned* owned) {
    // The pointer must already be detached from its owner (released or removed) so that nothing
    // else deletes it before the idle handler runs.
    Glib::signal_idle().connect_once([owned] { delete owned; });
}

// The reply is called whether the request yields a value or throws, so the page is never left
// waiting on an exception.
MainTask<> answerPage(MainTask<std::optional<std::string>> request, WebWorkbenchView::Reply reply) {
    std::optional<std::string> value;
    try {
        value = co_await request;
    } catch (...) {
        // A failed connection gives the page nothing, like a cancelled one.
    }
    reply(std::move(value));
}

// The model is held by shared_ptr for the whole coroutine, so configuration can finish after the
// view that started it is gone; a null exception_ptr tells the completion that saving succeeded.
MainTask<> submitSetup(std::shared_ptr<AppModel> model, CommercialSetupRequest request,
                       std::function<void(std::exception_ptr)> completion) {
    std::exception_ptr error;
    try {
        // The call sits inside the try so that a throw from starting the task also reaches the
        // completion.
        auto configure = model->configureCommercialRuntime(std::move(request));
        co_await configure;
    } catch (...) {
        error = std::current_exception();
    }
    completion(error);
}

// The page learns the repository's path, or nothing when the folder was rejected.
MainTask<std::optional<std::string>> workspacePath(MainTask<std::optional<URL>> choice) {
    const auto repository = co_await choice;
    if (!repository) co_return std::nullopt;
    co_return repository->path();
}

// A request of the page once the shell is gone: answered nothing.
void answerNothing(WebWorkbenchView::Reply reply) { reply(std::nullopt); }
// Fallback for folder requests once the shell is gone: the setup form gets no folder and keeps its
// current one.
void chooseNothing(std::function<void(std::optional<URL>)> completion) { completion(std::nullopt); }

}  // namespace

AppShellView::AppShellView(std::shared_ptr<AppModel> model, FolderChooser chooseFolder, URIOpener openURI)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      model_(std::move(model)),
      chooseFolder_(std::move(chooseFolder)),
      openURI_(std::move(openURI)) {
    set_name("app-shell");
    set_hexpand(true);
    set_vexpand(true);
    add_css_class("background");

    // Slots on this widget are disconnected when it is destroyed.
    model_->runtimeState().observe(sigc::hide(sigc::mem_fun(*this, &AppShellView::render)));
    // The ready screen shows the gateway port, so a port change alone must also re-render.
    model_->previewGatewayPort().observe(sigc::hide(sigc::mem_fun(*this, &AppShellView::render)));
    model_->gitHubDeviceZiro().observe(sigc::hide(sigc::mem_fun(*this, &AppShellView::renderDeviceSheet)));
    model_->updateNotice().observe(sigc::hide(sigc::mem_fun(*this, &AppShellView::renderUpdateAlert)));
    signal_map().connect(sigc::mem_fun(*this, &AppShellView::shown));
    // The initial render gives the box a screen before any state change; the sheet and the alert
    // are not rendered here because they are created only once the shell is mapped.
    render();
}

// The sheet and the alert are separate top-level windows, not children of this box, so they must
// be closed explicitly; the screen may be destroyed from inside its own handler, so its deletion
// is deferred too.
AppShellView::~AppShellView() {
    closeDeviceSheet();
    closeUpdateAlert();
    if (screen_) deleteLater(screen_.release());
}

void AppShellView::shown() {
    // Each time the shell comes on screen the model starts again; it replaces a start still running.
    model_->bootstrap();
    renderDeviceSheet();
    renderUpdateAlert();
}

AppShellView::FolderChooser AppShellView::systemFolderChooser() {
    return [](Gtk::Window* parent, std::function<void(std::optional<URL>)> completion) {
        auto panel =
            Gtk::FileChooserNative::create(folderChooserMessage, Gtk::FileChooser::Action::SELECT_FOLDER, "選択", "");
        if (parent) panel->set_transient_for(*parent);
        panel->set_modal(true);
        panel->set_select_multiple(false);
        panel->set_create_folders(false);
        // The panel keeps itself alive until it answers.
        auto keep = std::make_shared<Glib::RefPtr<Gtk::FileChooserNative>>(panel);
        panel->signal_response().connect([keep, completion](int response) {
            std::optional<URL> folder;
            if (response == static_cast<int>(Gtk::ResponseType::ACCEPT)) {
                // A chosen file with no local path yields no folder, just like a cancelled panel.
                if (auto file = (*keep)->get_file(); file && !file->get_path().empty()) {
                    // isDirectory gives the URL a trailing "/", so it reads as a folder.
                    folder = URL::fileURL(file->get_path(), true);
                }
            }
            // The panel holds this handler through its signal and the handler holds keep; emptying
            // the RefPtr on idle drops that cycle only after the response emission has returned.
            Glib::signal_idle().connect_once([keep] { keep->reset(); });
            completion(std::move(folder));
        });
        panel->show();
    };
}

// nullptr while the shell is not inside a Gtk::Window; callers pass this on as an optional parent.
Gtk::Window* AppShellView::window() { return dynamic_cast<Gtk::Window*>(get_root()); }

// The old screen is removed from the box at once but deleted on idle, because render can run from
// inside that screen's own handler (retry, workbench failure).
void AppShellView::showScreen(std::unique_ptr<Gtk::Widget> screen) {
    if (screen_) {
        remove(*screen_);
        deleteLater(screen_.release());
    }
    screen_ = std::move(screen);
    screen_->set_hexpand(true);
    screen_->set_vexpand(true);
    append(*screen_);
}

// An existing screen of the matching kind is kept where possible: the ready screen is updated in
// place, the setup form is left alone, and the error screen is rebuilt only for a different
// failure.
void AppShellView::render() {
    const auto& state = model_->runtimeState().get();

    if (const auto* ready = state.as<RuntimePresentationState::Ready>()) {
        if (auto* shown = dynamic_cast<RuntimeReadyView*>(screen_.get())) {
            shown->update(ready->endpoint, ready->authorization, model_->previewGatewayPort().get());
            return;
        }
        showScreen(std::make_unique<RuntimeReadyView>(
            ready->endpoint, ready->authorization, model_->previewGatewayPort().get(),
            whileViewExists(*this, &AppShellView::workbenchFailed),
            whileViewExists(*this, &AppShellView::requestWorkspace, answerNothing),
            whileViewExists(*this, &AppShellView::requestGitHubConnection, answerNothing), openURI_,
            model_->settings().codingAgentSignInHost));
        return;
    }
    if (const auto* setup = state.as<RuntimePresentationState::Setup>()) {
        // The form keeps what the user entered while the state stays on setup.
        if (dynamic_cast<CommercialSetupView*>(screen_.get())) return;
        const auto& snapshot = setup->snapshot;
        showScreen(std::make_unique<CommercialSetupView>(
            snapshot.workspaceURL, snapshot.credentials, snapshot.deliveryMode, snapshot.updatesLocalMain,
            whileViewExists(*this, &AppShellView::chooseSetupFolder, chooseNothing),
            whileViewExists(*this, &AppShellView::submitSetup)));
        return;
    }
    if (const auto* error = state.as<RuntimePresentationState::Error>()) {
        // The same failure keeps the current error screen; a new failure replaces it even when an
        // error screen is already shown.
        if (auto* shown = dynamic_cast<RuntimeErrorView*>(screen_.get()); shown && shown->failure() == error->failure) {
            return;
        }
        showScreen(
            std::make_unique<RuntimeErrorView>(error->failure, whileViewExists(*this, &AppShellView::retry), openURI_));
        return;
    }
    // Every other state shows the preparing screen, built only once until another state replaces
    // it.
    if (dynamic_cast<RuntimePreparingView*>(screen_.get())) return;
    showScreen(std::make_unique<RuntimePreparingView>());
}

void AppShellView::chooseSetupFolder(std::function<void(std::optional<URL>)> completion) {
    // The parent window is looked up when the panel opens, not when the form was built.
    chooseFolder_(window(), std::move(completion));
}

void AppShellView::submitSetup(CommercialSetupRequest request, std::function<void(std::exception_ptr)> completion) {
    // Delegates to the free coroutine so configuration holds the model rather than this view.
    nz::submitSetup(model_, std::move(request), std::move(completion));
}

void AppShellView::retry() { model_->bootstrap(); }

void AppShellView::workbenchFailed(RuntimeFailure failure) { model_->showFailure(std::move(failure)); }

void AppShellView::requestWorkspace(WebWorkbenchView::Reply reply) {
    // The reply is made at once, so the page's second request is answered instead of being
    // dropped.
    if (folderPanelOpen_) return reply(std::nullopt);
    folderPanelOpen_ = true;
    // A weak reference: if the model is gone when the panel answers, the page gets nothing.
    std::weak_ptr<AppModel> model = model_;
    auto panelClosed = whileViewExists(*this, &AppShellView::folderPanelClosed);
    chooseFolder_(window(), [model, panelClosed, reply = std::move(reply)](std::optional<URL> folder) {
        // The flag is cleared as soon as the panel answers, before the model handles the folder,
        // so a new request can open another panel.
        panelClosed();
        const auto alive = model.lock();
        // A cancelled panel or a released model both answer nothing.
        if (!folder || !alive) return reply(std::nullopt);
        answerPage(workspacePath(alive->chooseWorkspace(*folder)), reply);
    });
}

void AppShellView::folderPanelClosed() { folderPanelOpen_ = false; }

MainTask<std::optional<std::string>> AppShellView::connectGitHub() {
    // The window getter, not the window itself, is passed so the token prompt finds its parent
    // when it actually opens.
    return connectGitHubTask(model_, whileViewExists(*this, &AppShellView::window));
}

void AppShellView::requestGitHubConnection(WebWorkbenchView::Reply reply) {
    // A second request while a connection runs is answered nothing immediately; the flag is
    // cleared only in gitHubConnectionEnded.
    if (gitHubConnectionRunning_) return reply(std::nullopt);
    gitHubConnectionRunning_ = true;
    auto ended = whileViewExists(*this, &AppShellView::gitHubConnectionEnded);
    answerPage(connectGitHub(), [ended, reply = std::move(reply)](std::optional<std::string> value) {
        ended();
        reply(std::move(value));
    });
}

void AppShellView::gitHubConnectionEnded() { gitHubConnectionRunning_ = false; }

// Tries the device flow first: completed returns its status text, cancelled returns nothing, and
// only needsManualToken falls through to the typed-token path.
MainTask<std::optional<std::string>> AppShellView::connectGitHubTask(std::shared_ptr<AppModel> model,
                                                                     std::function<Gtk::Window*()> parent) {
    auto deviceFlow = model->connectGitHubByDeviceFlow();
    const auto outcome = co_await deviceFlow;
    switch (outcome.outcomeCase) {
    case AppModel::GitHubDeviceFlowOutcome::Case::completed: co_return outcome.status;
    case AppModel::GitHubDeviceFlowOutcome::Case::cancelled: co_return std::nullopt;
    case AppModel::GitHubDeviceFlowOutcome::Case::needsManualToken: break;
    }
    AppModel::TokenPrompt prompt = [parent] { return promptForGitHubToken(parent); };
    auto typed = model->connectGitHub(prompt);
    co_return co_await typed;
}

MainTask<std::optional<std::string>> AppShellView::promptForGitHubToken(std::function<Gtk::Window*()> parent) {
    // Turns the callback-style token dialog into an awaitable value; parent() is called only when
    // the dialog is asked for.
    CompletionAwaiter<std::optional<std::string>> answer(
        [parent](std::function<void(std::optional<std::string>)> completion) {
            GitHubTokenPrompt::ask(parent(), std::move(completion));
        });
    co_return co_await answer;
}

// No code closes the sheet; a code with the same id only refreshes its browser state; a new id
// replaces the sheet, but only while the shell is mapped.
void AppShellView::renderDeviceSheet() {
    const auto& code = model_->gitHubDeviceZiro().get();
    if (!code) return closeDeviceSheet();
    if (sheet_ && sheetId_ == code->id) {
        sheet_->view().setBrowserOpened(code->browserOpened);
        return;
    }
    closeDeviceSheet();
    if (!get_mapped()) return;
    sheet_ = new GitHubDeviceZiroSheet(window(), code->userZiro, code->browserOpened,
                                       whileViewExists(*this, &AppShellView::openGitHubVerificationPage),
                                       whileViewExists(*this, &AppShellView::deviceSheetCancelled));
    sheet_->set_name("github-device-sheet");
    sheetId_ = code->id;
    sheet_->present();
}

void AppShellView::openGitHubVerificationPage() {
    const auto& code = model_->gitHubDeviceZiro().get();
    if (!code) return;
    // The URL is read from the current code, so a click after the code changes opens the new
    // code's page.
    openURI_(code->verificationURL);
    model_->gitHubVerificationPageOpened();
}

void AppShellView::deviceSheetCancelled() { model_->cancelGitHubDeviceFlow(); }

// The members are cleared before dismiss, so any render that dismiss triggers sees no sheet and
// does not close it a second time.
void AppShellView::closeDeviceSheet() {
    if (!sheet_) return;
    auto* sheet = sheet_;
    sheet_ = nullptr;
    sheetId_.clear();
    sheet->dismiss();
    deleteLater(sheet);
}

void AppShellView::renderUpdateAlert() {
    const auto& notice = model_->updateNotice().get();
    if (!notice) return closeUpdateAlert();
    // The same notice id leaves the open alert as it is; a different id replaces it.
    if (alert_ && alertId_ == notice->id()) return;
    closeUpdateAlert();
    if (!get_mapped()) return;

    // Plain text (no markup), no preset buttons and modal; the buttons are added below depending
    // on whether a download page exists.
    alert_ = new Gtk::MessageDialog(notice->title, false, Gtk::MessageType::OTHER, Gtk::ButtonsType::NONE, true);
    alertId_ = notice->id();
    alert_->set_name("update-alert");
    if (auto* parent = window()) alert_->set_transient_for(*parent);
    alert_->set_hide_on_close(true);
    alert_->set_secondary_text(notice->message);
    // Kept in a member because the response handler needs it after the notice may have changed.
    alertDownload_ = notice->downloadURL;
    if (alertDownload_) {
        alert_->add_button("閉じる", Gtk::ResponseType::CANCEL)->set_name("update-alert-close");
        alert_->add_button("ダウンロードページを開く", Gtk::ResponseType::ACCEPT)->set_name("update-alert-download");
        alert_->set_default_response(Gtk::ResponseType::ACCEPT);
    } else {
        alert_->add_button("閉じる", Gtk::ResponseType::CLOSE)->set_name("update-alert-close");
        alert_->set_default_response(Gtk::ResponseType::CLOSE);
    }
    alert_->signal_response().connect(sigc::mem_fun(*this, &AppShellView::updateAlertAnswered));
    alert_->present();
}

void AppShellView::updateAlertAnswered(int response) {
    // Copied first because closeUpdateAlert resets the member.
    const auto download = alertDownload_;
    if (response == static_cast<int>(Gtk::ResponseType::ACCEPT) && download) openURI_(*download);
    // Closed by either button (or the window): the notice has been seen.
    closeUpdateAlert();
    // Every answer, whether from a button or from closing the window, dismisses the notice in the
    // model.
    model_->dismissUpdateNotice();
}

void AppShellView::closeUpdateAlert() {
    if (!alert_) return;
    auto* alert = alert_;
    alert_ = nullptr;
    // As in closeDeviceSheet, state is cleared before hide so a render triggered meanwhile sees no
    // alert.
    alertId_.clear();
    alertDownload_.reset();
    alert->hide();
    deleteLater(alert);
}

}  // namespace nz
