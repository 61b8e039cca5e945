/*
 * Builds a scrolled setup form with three sections (workspace folder, delivery target, GitHub
 * token), an error area and a submit button. The user's choices live in members (workspace URL,
 * delivery mode, local-main flag, error message, saving flag); every handler changes one of them
 * and then calls render, which rewrites the texts, the visibility and the submit button from that
 * state alone. Folder choice and submission go out through callbacks supplied by the owner, and
 * their answers come back to workspaceChosen and setupSubmitted. While the form is mapped, its
 * submit button is the window's default, so Return submits.
 */
#include "UI/CommercialSetupView.hpp"

#include <gtkmm/image.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>
#include <sigc++/adaptors/bind.h>

#include "Onboarding/CommercialOnboardingError.hpp"
#include "UI/ViewCallback.hpp"
#include "UI/ViewStyle.hpp"

namespace nz {

namespace {

// The label is managed, so the box owns it; the reference is returned for further styling.
Gtk::Label& addLabel(Gtk::Box& box, const std::string& text, std::initializer_list<const char*> classes) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    styleTextLabel(*label, classes);
    box.append(*label);
    return *label;
}

}  // namespace

CommercialSetupView::CommercialSetupView(std::optional<URL> initialWorkspaceURL,
                                         CommercialCredentialConfiguration configuredCredentials,
                                         CommercialDeliveryMode initialDeliveryMode, bool initialUpdatesLocalMain,
                                         ChooseWorkspace chooseWorkspace, Submit submit)
    : configuredCredentials_(configuredCredentials),
      chooseWorkspace_(std::move(chooseWorkspace)),
      submit_(std::move(submit)),
      workspaceURL_(std::move(initialWorkspaceURL)),
      deliveryMode_(initialDeliveryMode),
      updatesLocalMain_(initialUpdatesLocalMain) {
    installViewStyle();
    set_name("commercial-setup");
    // Content only ever scrolls vertically; the column keeps a fixed width.
    set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    set_overlay_scrolling(false);
    add_css_class("view");

    column_.set_margin(40);
    // Width minus both margins: 680 − 2 × 40 = 600 pixels of content.
    column_.set_size_request(680 - 2 * 40, -1);
    column_.set_halign(Gtk::Align::CENTER);
    column_.set_valign(Gtk::Align::START);
    set_child(column_);

    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    addLabel(*header, "Nuvra Ziroをセットアップ", {"title-1"});
    addLabel(*header, "コードはMac内で実行され、検証を通った変更だけが届けられます。", {"dim-label"});
    column_.append(*header);

    // 1. Workspace
    auto& workspaceCard = setupSection("1. Workspace");
    auto* workspaceRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* folderTexts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    folderTexts->set_hexpand(true);
    folderTexts->set_valign(Gtk::Align::CENTER);
    styleTextLabel(workspaceName_, {});
    workspaceName_.set_wrap(false);
    // Middle ellipsis keeps the start and end of a long folder name readable.
    workspaceName_.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    styleTextLabel(workspaceParent_, {"caption", "monospace", "dim-label"});
    workspaceParent_.set_wrap(false);
    workspaceParent_.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    folderTexts->append(workspaceName_);
    folderTexts->append(workspaceParent_);
    auto* chooseButton = Gtk::make_managed<Gtk::Button>("選択…");
    chooseButton->set_valign(Gtk::Align::CENTER);
    // GTK buttons take Return for themselves when focused: this one (focused after the panel
    // closes) leaves it to the submit button once a folder is chosen.
    chooseButton->set_receives_default(false);
    chooseButton->signal_clicked().connect(sigc::mem_fun(*this, &CommercialSetupView::chooseWorkspaceFolder));
    workspaceRow->append(*folderTexts);
    workspaceRow->append(*chooseButton);
    workspaceCard.append(*workspaceRow);

    // 2. Delivery
    auto& deliveryCard = setupSection("2. 変更の届け先");
    auto* modes = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    modes->set_name("commercial-setup-delivery-mode");
    setAccessibleLabel(*modes, "既定の届け先");
    Gtk::CheckButton* first = nullptr;
    // Builds one radio group: the first button created becomes the group that every later button
    // joins.
    for (const auto mode : allCommercialDeliveryModes) {
        auto* button = Gtk::make_managed<Gtk::CheckButton>(std::string(title(mode)));
        if (first) button->set_group(*first);
        else first = button;
        // Set before the handler is connected, so the initial state does not call
        // deliveryModeToggled.
        button->set_active(mode == deliveryMode_);
        // The mode and the button are bound per button because toggled also fires on the button
        // that goes inactive.
        button->signal_toggled().connect(
            sigc::bind(sigc::mem_fun(*this, &CommercialSetupView::deliveryModeToggled), mode, button));
        modes->append(*button);
        modeButtons_.emplace_back(mode, button);
    }
    deliveryCard.append(*modes);
    styleTextLabel(modeExplanation_, {"caption", "dim-label"});
    deliveryCard.append(modeExplanation_);
    addLabel(deliveryCard, "ここで決めるのはアプリ全体の既定です。repositoryごとにWorkbenchで変えられます。",
             {"caption", "dim-label"});
    auto* advancedContent = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    advancedContent->set_margin_top(6);
    localMainToggle_.set_name("commercial-setup-local-main");
    // Set before connecting localMainToggled, so the initial value causes no handler call.
    localMainToggle_.set_active(updatesLocalMain_);
    localMainToggle_.signal_toggled().connect(sigc::mem_fun(*this, &CommercialSetupView::localMainToggled));
    advancedContent->append(localMainToggle_);
    styleTextLabel(localMainExplanation_, {"caption", "dim-label"});
    advancedContent->append(localMainExplanation_);
    advanced_.set_child(*advancedContent);
    // Starts collapsed; render shows the expander only for the merge-main mode.
    advanced_.set_expanded(false);
    deliveryCard.append(advanced_);

    // 3. GitHub token
    auto& tokenCard = setupSection("3. GitHub token");
    // Uses the single tokenEntry_ member, so the token card holds one field.
    credentialField(tokenCard, "GitHub token", configuredCredentials_.githubTokenConfigured);
    styleTextLabel(tokenExplanation_, {"caption", "dim-label"});
    tokenCard.append(tokenExplanation_);
    addLabel(tokenCard, "CodexにはRuntime起動後、WorkbenchからChatGPTアカウントでサインインします。",
             {"caption", "dim-label"});

    // Error area
    errorArea_.set_name("commercial-setup-error");
    errorArea_.add_css_class("error");
    auto* warning = Gtk::make_managed<Gtk::Image>();
    warning->set_from_icon_name("dialog-warning-symbolic");
    warning->set_valign(Gtk::Align::START);
    errorArea_.append(*warning);
    styleTextLabel(errorLabel_, {});
    errorLabel_.set_hexpand(true);
    errorArea_.append(errorLabel_);
    column_.append(errorArea_);

    // Submit row
    auto* submitRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    submitButton_.set_name("commercial-setup-submit");
    submitButton_.add_css_class("suggested-action");
    submitButton_.set_halign(Gtk::Align::END);
    submitButton_.set_hexpand(true);
    // Lets the window treat this button as its default target for Return.
    submitButton_.set_receives_default(true);
    submitButton_.signal_clicked().connect(sigc::mem_fun(*this, &CommercialSetupView::submitSetup));
    submitRow->append(submitButton_);
    column_.append(*submitRow);

    // The default widget is claimed while the form is on screen and released when it leaves, so
    // another screen's default is not overwritten.
    signal_map().connect(sigc::mem_fun(*this, &CommercialSetupView::claimDefaultWidget));
    signal_unmap().connect(sigc::mem_fun(*this, &CommercialSetupView::releaseDefaultWidget));

    render();
}

// Sections are appended to the column in call order, so the form reads in the order they are
// built; the returned card is where that section's rows go.
Gtk::Box& CommercialSetupView::setupSection(const std::string& title) {
    auto* section = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    addLabel(*section, title, {"heading"});
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    card->add_css_class("nz-card");
    section->append(*card);
    column_.append(*section);
    return *card;
}

void CommercialSetupView::credentialField(Gtk::Box& card, const std::string& title, bool configured) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    tokenEntry_.property_placeholder_text() = title;
    setAccessibleLabel(tokenEntry_, title.c_str());
    tokenEntry_.set_hexpand(true);
    tokenEntry_.set_valign(Gtk::Align::CENTER);
    // Return in the token field activates the window default, which is the submit button.
    tokenEntry_.property_activates_default() = true;
    row->append(tokenEntry_);
    // The badge only marks that a token is already stored; the entry itself stays empty.
    if (configured) {
        auto* badge = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
        badge->add_css_class("nz-configured");
        badge->add_css_class("caption");
        badge->set_valign(Gtk::Align::CENTER);
        badge->set_hexpand(false);
        auto* check = Gtk::make_managed<Gtk::Image>();
        check->set_from_icon_name("emblem-ok-symbolic");
        badge->append(*check);
        auto* label = Gtk::make_managed<Gtk::Label>("設定済み");
        label->set_wrap(false);
        badge->append(*label);
        row->append(*badge);
    }
    card.append(*row);
}

void CommercialSetupView::chooseWorkspaceFolder() {
    chooseWorkspace_(whileViewExists(*this, &CommercialSetupView::workspaceChosen));
}

// A cancelled panel keeps the previous folder and any error; a new folder clears the error.
void CommercialSetupView::workspaceChosen(std::optional<URL> folder) {
    if (!folder) return;
    workspaceURL_ = std::move(folder);
    errorMessage_.reset();
    render();
}

void CommercialSetupView::submitSetup() {
    // Without a folder, while canSubmit is false, or while a save runs, the click or Return press
    // is ignored, so saves never overlap.
    if (!workspaceURL_ || !canSubmit() || isSaving_) return;
    isSaving_ = true;
    errorMessage_.reset();
    // Rendered before submitting so the spinner shows and the button is disabled while the owner
    // works.
    render();
    // The token is sent as typed and may be empty.
    CommercialSetupRequest request{*workspaceURL_, std::string(tokenEntry_.get_text()), deliveryMode_,
                                   updatesLocalMain_};
    submit_(std::move(request), whileViewExists(*this, &CommercialSetupView::setupSubmitted));
}

void CommercialSetupView::setupSubmitted(std::exception_ptr error) {
    // On success the typed token is cleared; the owner's state change decides what is shown next.
    if (!error) {
        tokenEntry_.set_text("");
    } else {
        try {
            std::rethrow_exception(error);
        } catch (const CommercialOnboardingError& onboardingError) {
            errorMessage_ = onboardingError.description();
        } catch (...) {
            // Any other exception gets the generic message, since only onboarding errors carry a
            // description for the user.
            errorMessage_ = genericSaveFailureMessage;
        }
    }
    // Cleared on both success and failure, so the button is enabled again.
    isSaving_ = false;
    render();
}

void CommercialSetupView::deliveryModeToggled(CommercialDeliveryMode mode, Gtk::CheckButton* button) {
    // Only the button that became active selects its mode; the one turned off is ignored.
    if (button->get_active()) selectDeliveryMode(mode);
}

void CommercialSetupView::selectDeliveryMode(CommercialDeliveryMode mode) {
    deliveryMode_ = mode;
    render();
}

void CommercialSetupView::localMainToggled() {
    updatesLocalMain_ = localMainToggle_.get_active();
    render();
}

void CommercialSetupView::releaseDefaultWidget() {
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    // Unset only if the submit button is still the default, leaving a default claimed by another
    // widget alone.
    if (window && window->get_default_widget() == &submitButton_) window->unset_default_widget();
}

void CommercialSetupView::render() {
    if (workspaceURL_) {
        // A folder ".../repos/" shows "repos" as its name, with its parent folder's path below it.
        workspaceName_.set_text(workspaceURL_->lastPathComponent());
        workspaceParent_.set_text(workspaceURL_->deletingLastPathComponent().path());
        workspaceParent_.set_visible(true);
    } else {
        workspaceName_.set_text("リポジトリを置いてあるフォルダを選択");
        workspaceParent_.set_visible(false);
    }

    modeExplanation_.set_text(std::string(explanation(deliveryMode_)));
    // The local-main option only matters when changes are merged into main.
    advanced_.set_visible(deliveryMode_ == CommercialDeliveryMode::mergeMain);
    localMainExplanation_.set_text(
        updatesLocalMain_ ? "未コミットの変更があるときや、fast-forwardにならないときは手元を触らずに知らせます。"
                          : "originだけを進めます。手元は git pull で追いつきます。");
    // The commit-only mode never pushes, so the token text says none is needed.
    tokenExplanation_.set_text(deliveryMode_ == CommercialDeliveryMode::commitOnly
                                   ? "いまの届け先ではpushしないため、tokenは要りません。"
                                   : "対象repositoryへpushできる権限が必要です。あとで設定しても構いません — "
                                     "実装と検証はtokenなしで最後まで動きます。");

    errorArea_.set_visible(errorMessage_.has_value());
    errorLabel_.set_text(errorMessage_.value_or(""));

    // The spinner replaces the label only once, and the label check below restores it only once,
    // so repeated renders do not rebuild the button's child.
    if (isSaving_ && !dynamic_cast<Gtk::Spinner*>(submitButton_.get_child())) {
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->start();
        submitButton_.set_child(*spinner);
    } else if (!isSaving_ && submitButton_.get_label() != "セットアップを完了") {
        submitButton_.set_label("セットアップを完了");
    }
    submitButton_.set_sensitive(canSubmit() && !isSaving_);
    // Re-claimed after each render because the button's sensitivity may have changed.
    claimDefaultWidget();
}

void CommercialSetupView::claimDefaultWidget() {
    // Return presses the submit button wherever the focus is in the window. The window enables
    // its default action from the button's state when the button becomes the default, so it is
    // claimed again after every change of that state.
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) {
        // Unsetting first makes the set below a real change even when the button already is the
        // default.
        window->unset_default_widget();
        window->set_default_widget(submitButton_);
    }
}

}  // namespace nz
