/*
 * Builds the static preparing screen: a status header, a running spinner and two fixed texts. It
 * holds no state and changes nothing after construction.
 */
#include "UI/RuntimePreparingView.hpp"

#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include "UI/ViewStyle.hpp"

namespace nz {

RuntimePreparingView::RuntimePreparingView() : Gtk::Box(Gtk::Orientation::VERTICAL, 16) {
    // Shares the status-screen setup with the error screen, under this screen's own name and icon.
    startStatusScreen(*this, "runtime-preparing", "network-workgroup-symbolic");

    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    append(*spinner);

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    auto* title = Gtk::make_managed<Gtk::Label>("Runtimeを準備しています");
    title->add_css_class("heading");
    auto* detail = Gtk::make_managed<Gtk::Label>("初回起動には少し時間がかかることがあります。");
    detail->add_css_class("caption");
    detail->add_css_class("dim-label");
    texts->append(*title);
    texts->append(*detail);
    append(*texts);

    // One element for assistive technologies, read as its two texts.
    setAccessibleLabel(*this, "Runtimeを準備しています 初回起動には少し時間がかかることがあります。");
}

}  // namespace nz
