#pragma once

#include <functional>

#include <gtkmm/widget.h>

namespace nz {

// Escape pressed anywhere in the widget runs the action and goes no further; other keys pass.
void onEscapeKey(Gtk::Widget& widget, std::function<void()> action);

}  // namespace nz
