#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include "App/AppRuntimeState.hpp"
#include "Runtime/RuntimeAuthorization.hpp"
#include "Support/URL.hpp"
#include "UI/URIOpener.hpp"
#include "UI/WebWorkbenchView.hpp"

namespace nz {

// The Workbench screen: a thin bar naming the runtime's host above the Workbench page, covered
// by a loading notice until the page has loaded.
class RuntimeReadyView : public Gtk::Box {
public:
    RuntimeReadyView(URL endpoint, std::optional<RuntimeAuthorization> authorization,
                     std::optional<std::uint16_t> previewGatewayPort, std::function<void(RuntimeFailure)> onFailure,
                     WebWorkbenchView::PageRequest onChooseWorkspace, WebWorkbenchView::PageRequest onConnectGitHub,
                     URIOpener openExternal = systemURIOpener(),
                     std::string signInHost = std::string(WorkbenchExternalNavigationPolicy::defaultSignInHost));

    // New inputs of the same screen: the page reloads only for another address.
    void update(URL endpoint, std::optional<RuntimeAuthorization> authorization,
                std::optional<std::uint16_t> previewGatewayPort);

    bool isWorkbenchLoading() const { return isWorkbenchLoading_; }
    WebWorkbenchView& workbench() { return *workbench_; }

    // The endpoint's host as written, or "Local Workbench" for an address without one.
    static std::string hostLabel(const URL& endpoint);

private:
    bool isWorkbenchLoading_ = true;
    Gtk::Label host_;
    Gtk::Overlay layers_;
    Gtk::Box loading_{Gtk::Orientation::VERTICAL, 10};
    WebWorkbenchView* workbench_ = nullptr;
};

}  // namespace nz
