#include "UI/AppShellView.hpp"

#include <glibmm/main.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/messagedialog.h>

#include "Support/CompletionAwaiter.hpp"
#include "UI/CommercialSetupView.hpp"
#include "UI/GitHubTokenPrompt.hpp"
#include "UI/RuntimeErrorView.hpp"
#include "UI/RuntimePreparingView.hpp"
#include "UI/RuntimeReadyView.hpp"

namespace nz {

namespace {

// Widgets may be replaced from inside their own signal handlers (a click, a load failure):
// they are deleted once that emission has returned.
template <typename Owned>
void deleteLater(Owned* owned) {
    Glib::signal_idle().connect_once([owned] { delete owned; });
}

MainTask<> answerPage(MainTask<std::optional<std::string>> request, WebWorkbenchView::Reply reply) {
    std::optional<std::string> value;
    try {
        value = co_await request;
    } catch (...) {
        // A failed connection gives the page nothing, like a cancelled one.
    }
    reply(std::move(value));
}

MainTask<> submitSetup(std::shared_ptr<AppModel> model, CommercialSetupRequest request,
                       std::function<void(std::exception_ptr)> completion) {
    std::exception_ptr error;
    try {
        auto configure = model->configureCommercialRuntime(std::move(request));
        co_await configure;
    } catch (...) {
        error = std::current_exception();
    }
    completion(error);
}

}  // namespace

AppShellView::AppShellView(std::shared_ptr<AppModel> model, FolderChooser chooseFolder, URIOpener openURI)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      model_(std::move(model)),
      chooseFolder_(std::move(chooseFolder)),
      openURI_(std::move(openURI)),
      self_(std::make_shared<AppShellView*>(this)) {
    set_name("app-shell");
    set_hexpand(true);
    set_vexpand(true);
    add_css_class("background");

    connections_.push_back(model_->runtimeState.signalChanged().connect([this](const auto&) { render(); }));
    connections_.push_back(model_->previewGatewayPort.signalChanged().connect([this](const auto&) { render(); }));
    connections_.push_back(
        model_->gitHubDeviceZiro.signalChanged().connect([this](const auto&) { renderDeviceSheet(); }));
    connections_.push_back(model_->updateNotice.signalChanged().connect([this](const auto&) { renderUpdateAlert(); }));
    // Each time the shell comes on screen the model starts again; it replaces a start still running.
    signal_map().connect([this] {
        model_->bootstrap();
        renderDeviceSheet();
        renderUpdateAlert();
    });
    render();
}

AppShellView::~AppShellView() {
    *self_ = nullptr;
    for (auto& connection : connections_) connection.disconnect();
    closeDeviceSheet();
    closeUpdateAlert();
    if (screen_) deleteLater(screen_.release());
}

AppShellView::FolderChooser AppShellView::systemFolderChooser() {
    return [](Gtk::Window* parent, std::function<void(std::optional<URL>)> completion) {
        auto panel = Gtk::FileChooserNative::create(folderChooserMessage, Gtk::FileChooser::Action::SELECT_FOLDER,
                                                    "選択", "");
        if (parent) panel->set_transient_for(*parent);
        panel->set_modal(true);
        panel->set_select_multiple(false);
        panel->set_create_folders(false);
        // The panel keeps itself alive until it answers.
        auto keep = std::make_shared<Glib::RefPtr<Gtk::FileChooserNative>>(panel);
        panel->signal_response().connect([keep, completion](int response) {
            std::optional<URL> folder;
            if (response == static_cast<int>(Gtk::ResponseType::ACCEPT)) {
                if (auto file = (*keep)->get_file(); file && !file->get_path().empty()) {
                    folder = URL::fileURL(file->get_path(), true);
                }
            }
            Glib::signal_idle().connect_once([keep] { keep->reset(); });
            completion(std::move(folder));
        });
        panel->show();
    };
}

RuntimeFailure AppShellView::rejectedWorkspaceFailure() {
    return RuntimeFailure{"リポジトリを選択できません", "選んだフォルダはGitリポジトリではありません。",
                          "`.git` を持つフォルダを選び直してください。", std::nullopt};
}

Gtk::Window* AppShellView::window() { return dynamic_cast<Gtk::Window*>(get_root()); }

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

void AppShellView::render() {
    const auto& state = model_->runtimeState.get();
    std::weak_ptr<AppModel> model = model_;

    if (const auto* ready = state.as<RuntimePresentationState::Ready>()) {
        if (auto* shown = dynamic_cast<RuntimeReadyView*>(screen_.get())) {
            shown->update(ready->endpoint, ready->authorization, model_->previewGatewayPort.get());
            return;
        }
        std::weak_ptr<AppShellView*> self = self_;
        showScreen(std::make_unique<RuntimeReadyView>(
            ready->endpoint, ready->authorization, model_->previewGatewayPort.get(),
            [model](RuntimeFailure failure) {
                if (auto alive = model.lock()) alive->runtimeState.set(RuntimePresentationState::error(std::move(failure)));
            },
            [self](WebWorkbenchView::Reply reply) {
                const auto alive = self.lock();
                if (!alive || !*alive) return reply(std::nullopt);
                (*alive)->requestWorkspace(std::move(reply));
            },
            [self](WebWorkbenchView::Reply reply) {
                const auto alive = self.lock();
                if (!alive || !*alive) return reply(std::nullopt);
                (*alive)->requestGitHubConnection(std::move(reply));
            },
            openURI_, model_->settings().codingAgentSignInHost));
        return;
    }
    if (const auto* setup = state.as<RuntimePresentationState::Setup>()) {
        // The form keeps what the user entered while the state stays on setup.
        if (dynamic_cast<CommercialSetupView*>(screen_.get())) return;
        std::weak_ptr<AppShellView*> self = self_;
        const auto& snapshot = setup->snapshot;
        showScreen(std::make_unique<CommercialSetupView>(
            snapshot.workspaceURL, snapshot.credentials, snapshot.deliveryMode, snapshot.updatesLocalMain,
            [self](std::function<void(std::optional<URL>)> completion) {
                const auto alive = self.lock();
                if (!alive || !*alive) return completion(std::nullopt);
                (*alive)->chooseFolder_((*alive)->window(), std::move(completion));
            },
            [model](CommercialSetupRequest request, std::function<void(std::exception_ptr)> completion) {
                if (auto alive = model.lock()) submitSetup(alive, std::move(request), std::move(completion));
            }));
        return;
    }
    if (const auto* error = state.as<RuntimePresentationState::Error>()) {
        if (auto* shown = dynamic_cast<RuntimeErrorView*>(screen_.get()); shown && shown->failure() == error->failure) {
            return;
        }
        showScreen(std::make_unique<RuntimeErrorView>(
            error->failure,
            [model] {
                if (auto alive = model.lock()) alive->bootstrap();
            },
            openURI_));
        return;
    }
    if (dynamic_cast<RuntimePreparingView*>(screen_.get())) return;
    showScreen(std::make_unique<RuntimePreparingView>());
}

void AppShellView::requestWorkspace(WebWorkbenchView::Reply reply) {
    if (folderPanelOpen_) return reply(std::nullopt);
    folderPanelOpen_ = true;
    std::weak_ptr<AppModel> model = model_;
    std::weak_ptr<AppShellView*> self = self_;
    chooseFolder_(window(), [model, self, reply = std::move(reply)](std::optional<URL> folder) {
        if (const auto shell = self.lock(); shell && *shell) (*shell)->folderPanelOpen_ = false;
        const auto alive = model.lock();
        if (!folder || !alive) return reply(std::nullopt);
        std::optional<URL> repository;
        try {
            repository = alive->workspaceValidator->validatedWorkspaceURL(*folder);
        } catch (...) {
            // What was wrong with the folder is not shown: the screen says what to choose instead.
        }
        if (!repository) {
            alive->runtimeState.set(RuntimePresentationState::error(rejectedWorkspaceFailure()));
            return reply(std::nullopt);
        }
        reply(repository->path());
    });
}

MainTask<std::optional<std::string>> AppShellView::connectGitHub() { return connectGitHubTask(model_, self_); }

void AppShellView::requestGitHubConnection(WebWorkbenchView::Reply reply) {
    if (gitHubConnectionRunning_) return reply(std::nullopt);
    gitHubConnectionRunning_ = true;
    std::weak_ptr<AppShellView*> self = self_;
    answerPage(connectGitHub(), [self, reply = std::move(reply)](std::optional<std::string> value) {
        if (const auto shell = self.lock(); shell && *shell) (*shell)->gitHubConnectionRunning_ = false;
        reply(std::move(value));
    });
}

MainTask<std::optional<std::string>> AppShellView::connectGitHubTask(std::shared_ptr<AppModel> model,
                                                                     std::weak_ptr<AppShellView*> shell) {
    auto deviceFlow = model->connectGitHubByDeviceFlow();
    const auto outcome = co_await deviceFlow;
    switch (outcome.outcomeCase) {
    case AppModel::GitHubDeviceFlowOutcome::Case::completed:
        co_return outcome.status;
    case AppModel::GitHubDeviceFlowOutcome::Case::cancelled:
        co_return std::nullopt;
    case AppModel::GitHubDeviceFlowOutcome::Case::needsManualToken:
        break;
    }
    AppModel::TokenPrompt prompt = [shell] { return promptForGitHubToken(shell); };
    auto typed = model->connectGitHub(prompt);
    co_return co_await typed;
}

MainTask<std::optional<std::string>> AppShellView::promptForGitHubToken(std::weak_ptr<AppShellView*> shell) {
    CompletionAwaiter<std::optional<std::string>> answer(
        [shell](std::function<void(std::optional<std::string>)> completion) {
            Gtk::Window* parent = nullptr;
            if (const auto alive = shell.lock(); alive && *alive) parent = (*alive)->window();
            GitHubTokenPrompt::ask(parent, std::move(completion));
        });
    co_return co_await answer;
}

void AppShellView::renderDeviceSheet() {
    const auto& code = model_->gitHubDeviceZiro.get();
    if (!code) return closeDeviceSheet();
    if (sheet_ && sheetId_ == code->id) {
        sheet_->view().setBrowserOpened(code->browserOpened);
        return;
    }
    closeDeviceSheet();
    if (!get_mapped()) return;
    std::weak_ptr<AppModel> model = model_;
    auto openURI = openURI_;
    sheet_ = new GitHubDeviceZiroSheet(
        window(), code->userZiro, code->browserOpened,
        [model, openURI] {
            const auto alive = model.lock();
            if (!alive || !alive->gitHubDeviceZiro.get()) return;
            const URL address = alive->gitHubDeviceZiro.get()->verificationURL;
            openURI(address);
            if (alive->gitHubDeviceZiro.get()) {
                alive->gitHubDeviceZiro.modify([](auto& shown) { shown->browserOpened = true; });
            }
        },
        [model] {
            const auto alive = model.lock();
            if (!alive) return;
            alive->gitHubDeviceFlowCancelled = true;
            alive->gitHubDeviceZiro.set(std::nullopt);
        });
    sheet_->set_name("github-device-sheet");
    sheetId_ = code->id;
    sheet_->present();
}

void AppShellView::closeDeviceSheet() {
    if (!sheet_) return;
    auto* sheet = sheet_;
    sheet_ = nullptr;
    sheetId_.clear();
    sheet->dismiss();
    deleteLater(sheet);
}

void AppShellView::renderUpdateAlert() {
    const auto& notice = model_->updateNotice.get();
    if (!notice) return closeUpdateAlert();
    if (alert_ && alertId_ == notice->id()) return;
    closeUpdateAlert();
    if (!get_mapped()) return;

    alert_ = new Gtk::MessageDialog(notice->title, false, Gtk::MessageType::OTHER, Gtk::ButtonsType::NONE, true);
    alertId_ = notice->id();
    alert_->set_name("update-alert");
    if (auto* parent = window()) alert_->set_transient_for(*parent);
    alert_->set_hide_on_close(true);
    alert_->set_secondary_text(notice->message);
    const std::optional<URL> download = notice->downloadURL;
    if (download) {
        alert_->add_button("閉じる", Gtk::ResponseType::CANCEL)->set_name("update-alert-close");
        alert_->add_button("ダウンロードページを開く", Gtk::ResponseType::ACCEPT)->set_name("update-alert-download");
        alert_->set_default_response(Gtk::ResponseType::ACCEPT);
    } else {
        alert_->add_button("閉じる", Gtk::ResponseType::CLOSE)->set_name("update-alert-close");
        alert_->set_default_response(Gtk::ResponseType::CLOSE);
    }
    alert_->signal_response().connect([this, download](int response) {
        if (response == static_cast<int>(Gtk::ResponseType::ACCEPT) && download) openURI_(*download);
        // Closed by either button (or the window): the notice has been seen.
        closeUpdateAlert();
        model_->updateNotice.set(std::nullopt);
    });
    alert_->present();
}

void AppShellView::closeUpdateAlert() {
    if (!alert_) return;
    auto* alert = alert_;
    alert_ = nullptr;
    alertId_.clear();
    alert->hide();
    deleteLater(alert);
}

}  // namespace nz
