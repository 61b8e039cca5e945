#include "GuiTestSupport.hpp"

#include <webkit/webkit.h>

#include <stdexcept>

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/native.h>
#include <gtkmm/widgetpaintable.h>
#include <gtk/gtk.h>

#include "TestPaths.hpp"

namespace nz::test {

void initializeGtk() {
    static bool initialized = false;
    if (initialized) return;
    gtk_init();
    Gtk::init_gtkmm_internals();
    initialized = true;
}

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto context = Glib::MainContext::get_default();
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        // Wake at least every 10 ms so the deadline is seen without pending events.
        auto wake = Glib::signal_timeout().connect([] { return false; }, 10);
        context->iteration(true);
        wake.disconnect();
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    spinUntil([deadline] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::seconds(1));
}

Gtk::Widget* findWidget(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& predicate) {
    if (predicate(root)) return &root;
    for (auto* child = root.get_first_child(); child; child = child->get_next_sibling()) {
        if (auto* found = findWidget(*child, predicate)) return found;
    }
    return nullptr;
}

Gtk::Widget* findWidgetByName(Gtk::Widget& root, const std::string& name) {
    return findWidget(root, [&name](Gtk::Widget& widget) { return std::string(widget.get_name()) == name; });
}

namespace {

bool isShown(Gtk::Widget& widget, Gtk::Widget& root) {
    for (Gtk::Widget* current = &widget; current; current = current->get_parent()) {
        if (!current->get_visible()) return false;
        if (current == &root) return true;
    }
    return true;
}

}  // namespace

Gtk::Widget* findButtonWithLabel(Gtk::Widget& root, const std::string& text) {
    return findWidget(root, [&](Gtk::Widget& widget) {
        auto* button = dynamic_cast<Gtk::Button*>(&widget);
        return button && std::string(button->get_label()) == text && isShown(widget, root);
    });
}

bool showsText(Gtk::Widget& root, const std::string& text) {
    return findWidget(root, [&](Gtk::Widget& widget) {
               auto* label = dynamic_cast<Gtk::Label*>(&widget);
               return label && std::string(label->get_text()) == text && isShown(widget, root);
           }) != nullptr;
}

void click(Gtk::Widget* button) {
    if (!button || !GTK_IS_BUTTON(button->gobj())) throw std::runtime_error("not a button");
    g_signal_emit_by_name(button->gobj(), "clicked");
}

std::filesystem::path saveWebScreenshot(WebKitWebView* webView, const std::string& name) {
    struct Snapshot {
        bool done = false;
        GdkTexture* texture = nullptr;
    } snapshot;
    // Answered only once the web process has rendered the page.
    webkit_web_view_get_snapshot(
        webView, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* snapshot = static_cast<Snapshot*>(data);
            snapshot->texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            snapshot->done = true;
        },
        &snapshot);
    spinUntil([&] { return snapshot.done; });
    if (!snapshot.texture) throw std::runtime_error("no web content drawn: " + name);
    const auto directory = binaryDirectory() / "screenshots";
    std::filesystem::create_directories(directory);
    const auto path = directory / (name + ".png");
    const bool saved = gdk_texture_save_to_png(snapshot.texture, path.c_str());
    g_object_unref(snapshot.texture);
    if (!saved) throw std::runtime_error("cannot save " + path.string());
    return path;
}

std::filesystem::path saveScreenshot(Gtk::Widget& widget, const std::string& name) {
    // Let layout and drawing settle first.
    spinFor(std::chrono::milliseconds(150));
    const int width = widget.get_width();
    const int height = widget.get_height();
    if (width <= 0 || height <= 0) throw std::runtime_error("widget is not laid out: " + name);
    auto paintable = Gtk::WidgetPaintable::create(widget);
    GskRenderNode* node = nullptr;
    // A widget that has not been drawn since its last change gives nothing yet.
    spinUntil([&] {
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(GDK_PAINTABLE(paintable->gobj()), snapshot, width, height);
        node = gtk_snapshot_free_to_node(snapshot);
        return node != nullptr;
    }, std::chrono::seconds(5));
    if (!node) throw std::runtime_error("nothing drawn: " + name);
    GskRenderer* renderer = gtk_native_get_renderer(widget.get_native()->gobj());
    const graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
    gsk_render_node_unref(node);
    const auto directory = binaryDirectory() / "screenshots";
    std::filesystem::create_directories(directory);
    const auto path = directory / (name + ".png");
    const bool saved = gdk_texture_save_to_png(texture, path.c_str());
    g_object_unref(texture);
    if (!saved) throw std::runtime_error("cannot save " + path.string());
    return path;
}

}  // namespace nz::test
