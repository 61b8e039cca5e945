/*
 * Builds the ready screen: a thin status bar with the endpoint's host above an overlay in which a
 * loading cover sits over the web workbench. The workbench's load callback hides the cover, and
 * update hands a new endpoint, authorization and preview port to the same workbench while
 * refreshing the host label, so the web view is not rebuilt.
 */
#include "UI/RuntimeReadyView.hpp"

#include <gtkmm/spinner.h>

#include "UI/ViewStyle.hpp"

namespace nz {

std::string RuntimeReadyView::hostLabel(const URL& endpoint) {
    const auto host = endpoint.host();
    return host && !host->empty() ? *host : "Local Workbench";
}

RuntimeReadyView::RuntimeReadyView(URL endpoint, std::optional<RuntimeAuthorization> authorization,
                                   std::optional<std::uint16_t> previewGatewayPort,
                                   std::function<void(RuntimeFailure)> onFailure,
                                   WebWorkbenchView::PageRequest onChooseWorkspace,
                                   WebWorkbenchView::PageRequest onConnectGitHub, URIOpener openExternal,
                                   std::string signInHost)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0) {
    installViewStyle();
    set_name("runtime-ready");
    set_hexpand(true);
    set_vexpand(true);

    auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    bar->set_name("runtime-ready-bar");
    bar->add_css_class("nz-bar");
    bar->set_size_request(-1, 34);
    auto* dot = Gtk::make_managed<Gtk::Box>();
    dot->add_css_class("nz-ready-dot");
    dot->set_size_request(7, 7);
    dot->set_valign(Gtk::Align::CENTER);
    // The dot is decoration only; the status text beside it carries the meaning for assistive
    // technologies.
    gtk_accessible_update_state(GTK_ACCESSIBLE(dot->gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    bar->append(*dot);
    auto* status = Gtk::make_managed<Gtk::Label>("Runtime ready");
    status->add_css_class("caption");
    status->add_css_class("dim-label");
    bar->append(*status);
    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_hexpand(true);
    bar->append(*spacer);
    host_.set_name("runtime-ready-host");
    host_.add_css_class("caption");
    host_.add_css_class("monospace");
    host_.add_css_class("dim-label");
    host_.set_single_line_mode(true);
    // Long hosts are cut at the end instead of widening the bar.
    host_.set_ellipsize(Pango::EllipsizeMode::END);
    host_.set_text(hostLabel(endpoint));
    bar->append(host_);
    append(*bar);

    // Managed, so the overlay owns and frees it; workbench_ is kept as a plain pointer for update.
    workbench_ = Gtk::make_managed<WebWorkbenchView>(
        std::move(endpoint), std::move(authorization), previewGatewayPort,
        [this] {
            isWorkbenchLoading_ = false;
            loading_.set_visible(false);
        },
        std::move(onFailure), std::move(onChooseWorkspace), std::move(onConnectGitHub), std::move(openExternal),
        std::move(signInHost));
    layers_.set_child(*workbench_);
    layers_.set_hexpand(true);
    layers_.set_vexpand(true);

    loading_.set_name("workbench-loading");
    // The background class gives the cover an opaque fill, hiding the page still loading beneath.
    loading_.add_css_class("background");
    loading_.set_hexpand(true);
    loading_.set_vexpand(true);
    auto* centre = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    centre->set_halign(Gtk::Align::CENTER);
    centre->set_valign(Gtk::Align::CENTER);
    centre->set_vexpand(true);
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    centre->append(*spinner);
    auto* text = Gtk::make_managed<Gtk::Label>("Workbenchを開いています");
    text->add_css_class("caption");
    text->add_css_class("dim-label");
    centre->append(*text);
    loading_.append(*centre);
    // As an overlay the cover sits above the workbench until the load callback hides it.
    layers_.add_overlay(loading_);
    append(layers_);
}

void RuntimeReadyView::update(URL endpoint, std::optional<RuntimeAuthorization> authorization,
                              std::optional<std::uint16_t> previewGatewayPort) {
    host_.set_text(hostLabel(endpoint));
    workbench_->update(std::move(endpoint), std::move(authorization), previewGatewayPort);
}

}  // namespace nz
