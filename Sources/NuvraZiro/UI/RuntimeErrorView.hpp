#pragma once

#include <functional>

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include "App/AppRuntimeState.hpp"
#include "UI/URIOpener.hpp"

namespace nz {

// The screen that explains why the runtime cannot be shown, with a retry and, when the failure
// carries an address, a link to what the user has to install.
class RuntimeErrorView : public Gtk::Box {
public:
    RuntimeErrorView(RuntimeFailure failure, std::function<void()> onRetry, URIOpener openURI = systemURIOpener());

    const RuntimeFailure& failure() const { return failure_; }

private:
    void claimDefaultWidget();

    RuntimeFailure failure_;
    std::function<void()> onRetry_;
    URIOpener openURI_;
    Gtk::Button retryButton_{"もう一度試す"};
};

}  // namespace nz
