/*
 * Attaches a key controller to the widget that runs the action on Escape.
 */
#include "UI/EscapeKey.hpp"

#include <gtkmm/eventcontrollerkey.h>

namespace nz {

void onEscapeKey(Gtk::Widget& widget, std::function<void()> action) {
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [action = std::move(action)](guint keyval, guint, Gdk::ModifierType) {
            if (keyval != GDK_KEY_Escape) return false;
            action();
            return true;
        },
        false);
    widget.add_controller(keys);
}

}  // namespace nz
