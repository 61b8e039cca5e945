/*
 * Installs one application-wide CSS provider on the default display and offers helpers that build
 * status screens and text labels with its classes. startStatusScreen calls installViewStyle
 * itself, so screens built through it get the rules without a separate setup step. The installed
 * flag is static, so after the first successful install every later call returns at once.
 */
#include "UI/ViewStyle.hpp"

#include <gdkmm/display.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/stylecontext.h>

namespace nz {

namespace {

// The tints use currentColor, so they follow the theme's text colour in light and dark styles;
// @success_color is a named colour these rules expect the theme to define.
constexpr const char* styleSheet = R"CSS(
.nz-card {
  padding: 16px;
  border-radius: 12px;
  background-color: alpha(currentColor, 0.06);
}
.nz-configured {
  color: @success_color;
}
.nz-bar {
  padding: 0 12px;
  background-color: alpha(currentColor, 0.04);
  border-bottom: 1px solid alpha(currentColor, 0.12);
}
.nz-ready-dot {
  min-width: 7px;
  min-height: 7px;
  border-radius: 4px;
  background-color: @success_color;
}
.nz-device-code {
  font-family: monospace;
  font-size: 26px;
  font-weight: 600;
}
)CSS";

}  // namespace

void installViewStyle() {
    // The flag is set only after the provider is added, so a call made while no display exists
    // leaves it false and a later call still installs.
    static bool installed = false;
    if (installed) return;
    const auto display = Gdk::Display::get_default();
    if (!display) return;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(styleSheet);
    // Application priority places these rules above the theme's own for the same selectors.
    Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    installed = true;
}

void setAccessibleLabel(Gtk::Widget& widget, const char* label) {
    // The -1 ends the variadic list of property and value pairs that GTK reads.
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
}

void startStatusScreen(Gtk::Box& screen, const char* name, const char* iconName) {
    installViewStyle();
    screen.set_name(name);
    screen.set_margin(32);
    screen.set_hexpand(true);
    screen.set_vexpand(true);
    screen.set_halign(Gtk::Align::CENTER);
    screen.set_valign(Gtk::Align::CENTER);
    // The managed image is owned by the box once appended, so the box frees it.
    auto* symbol = Gtk::make_managed<Gtk::Image>();
    symbol->set_from_icon_name(iconName);
    symbol->set_pixel_size(28);
    symbol->add_css_class("dim-label");
    screen.append(*symbol);
}

void styleTextLabel(Gtk::Label& label, std::initializer_list<const char*> classes) {
    label.set_wrap(true);
    // WORD_CHAR breaks between words, and inside a word too long for the line, such as a long
    // address or token.
    label.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label.set_xalign(0);
    label.set_halign(Gtk::Align::START);
    for (const char* name : classes) label.add_css_class(name);
}

}  // namespace nz
