#pragma once

#include <initializer_list>

#include <gtkmm/box.h>
#include <gtkmm/label.h>

namespace nz {

// The application's few style rules beyond the theme's own classes ("nz-card" for the setup
// form's cards, "nz-configured" for its green badge, "nz-device-code" for the large user code, "nz-bar" and
// "nz-ready-dot" for the Workbench's status bar). Idempotent; needs a display.
void installViewStyle();

// The name assistive technologies read for a widget without a visible label of its own.
void setAccessibleLabel(Gtk::Widget& widget, const char* label);

// Sets up a centred full-window status screen (preparing, error) named name and appends its
// large symbolic icon.
void startStatusScreen(Gtk::Box& screen, const char* name, const char* iconName);

// A leading-aligned, wrapping text label with the given style classes.
void styleTextLabel(Gtk::Label& label, std::initializer_list<const char*> classes);

}  // namespace nz
