#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtkmm/widget.h>

typedef struct _WebKitWebView WebKitWebView;

namespace nz::test {

// Initialises GTK and gtkmm once for in-process view tests (needs a display: Xvfb).
void initializeGtk();

// For a test that sends input through the X server: window tests side by side share one
// display without a window manager, where a pointer event can land in another test's window.
// Before GTK is first initialised in this process (ctest runs each test in a process of its
// own), starts an Xvfb of the process's own that ends with it, and points DISPLAY at it; later
// (a whole executable run at once) it leaves the display shared. Returns whether it is private.
bool useOwnDisplay();

// Runs the default main context until the condition holds or the timeout passes; returns the
// condition's last value.
bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the default main context for the given time.
void spinFor(std::chrono::milliseconds duration);

// The widget (itself or a descendant) with the given widget name, or nullptr.
Gtk::Widget* findWidgetByName(Gtk::Widget& root, const std::string& name);
template <typename WidgetType>
WidgetType* findByName(Gtk::Widget& root, const std::string& name) {
    return dynamic_cast<WidgetType*>(findWidgetByName(root, name));
}
// The first descendant that the predicate accepts, depth first, or nullptr.
Gtk::Widget* findWidget(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& predicate);
// The first visible button whose label reads exactly text, or nullptr.
Gtk::Widget* findButtonWithLabel(Gtk::Widget& root, const std::string& text);
// Whether a visible label (or the visible button labelled so) reads exactly text; a widget
// counts as visible only when its ancestors are too.
bool showsText(Gtk::Widget& root, const std::string& text);

// Screenshots are for people to look at, never a check: one that cannot be taken is reported on
// standard error and gives nothing, so a test that passed its checks still passes.

// Saves what the web view shows to build/screenshots/<name>.png once WebKit has painted it
// (it paints after load-finished, in its own process; a widget snapshot without GL has no page).
std::optional<std::filesystem::path> saveWebScreenshot(WebKitWebView* webView, const std::string& name);

// Presses a button at once (activate() would animate the press and click later).
void click(Gtk::Widget* button);

// Renders a widget (a window's content, or the window) to build/screenshots/<name>.png once it
// is laid out and its window has painted a frame since the call, and returns the path.
std::optional<std::filesystem::path> saveScreenshot(Gtk::Widget& widget, const std::string& name);

}  // namespace nz::test
