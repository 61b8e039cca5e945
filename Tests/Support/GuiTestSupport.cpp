/*
 * Helpers for in-process GTK tests: starting a private Xvfb and pointing DISPLAY at it,
 * initialising GTK once, pumping the default GLib main context until a condition or deadline,
 * searching widget trees depth first, clicking, and saving screenshots. Shared state is the
 * gtkInitialized flag and the cached useOwnDisplay answer, so useOwnDisplay must run before
 * initializeGtk to have any effect. A widget screenshot waits for a painted frame, snapshots a
 * WidgetPaintable, renders it with the window's renderer and writes a PNG. Internal failures
 * throw, and the public save functions turn them into a report and nullopt.
 */
#include "GuiTestSupport.hpp"

#include <webkit/webkit.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gdkmm/surface.h>
#include <gtkmm/native.h>
#include <gtkmm/widgetpaintable.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Support/FileDescriptor.hpp"
#include "TestPaths.hpp"

namespace nz::test {

namespace {

// Set once by initializeGtk. useOwnDisplay declines after that, since GTK has by then opened its
// display from the old DISPLAY.
bool gtkInitialized = false;

// Xvfb writes its display number to the descriptor once it accepts connections (-displayfd),
// so no number is guessed. It gets the parent-death signal: a test killed at its timeout takes
// its display with it.
std::optional<int> startOwnXvfb() {
    // Close-on-exec keeps both ends out of other programs; the child copies the write end to
    // descriptor 3 on purpose.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    const FileDescriptor reading(pipeEnds[0]);
    FileDescriptor writing(pipeEnds[1]);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, no signal would ever come. The child has then
        // been reparented, so getppid differs and it quits.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(writing.get(), 3);  // dup2 clears close-on-exec
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        std::vector<const char*> arguments{"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                           "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
        const char* authority = std::getenv("XAUTHORITY");
        if (authority && *authority) arguments.insert(arguments.end(), {"-auth", authority});
        arguments.push_back(nullptr);
        ::execvp("Xvfb", const_cast<char* const*>(arguments.data()));
        ::_exit(127);
    }
    // Without closing the parent's copy of the write end, read would never see end of file if Xvfb
    // exits without writing.
    writing.close();
    if (child < 0) return std::nullopt;
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd readable{reading.get(), POLLIN, 0};
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // A 100 ms poll timeout or a failed poll just loops, so the 60 s deadline is rechecked.
        if (::poll(&readable, 1, 100) <= 0) continue;
        char buffer[16];
        const auto count = ::read(reading.get(), buffer, sizeof buffer);
        if (count <= 0) break;
        number.append(buffer, static_cast<std::size_t>(count));
    }
    // No full line arrived, so the child is killed and reaped, leaving no zombie or stray server.
    if (number.find('\n') == std::string::npos) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return std::nullopt;
    }
    return std::stoi(number);
}

}  // namespace

void initializeGtk() {
    if (gtkInitialized) return;
    gtk_init();
    Gtk::init_gtkmm_internals();
    gtkInitialized = true;
}

bool useOwnDisplay() {
    // Cached for the process and set to false before trying, so a failed attempt is not repeated
    // and later calls return at once.
    static std::optional<bool> own;
    if (own) return *own;
    own = false;
    if (gtkInitialized) return false;
    const auto number = startOwnXvfb();
    if (!number) {
        std::cerr << "useOwnDisplay: no Xvfb of its own; the display stays shared\n";
        return false;
    }
    ::setenv("DISPLAY", (":" + std::to_string(*number)).c_str(), 1);
    own = true;
    return true;
}

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto context = Glib::MainContext::get_default();
    while (!condition()) {
        // The condition is read once more at the deadline, so one met on the last iteration still
        // counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        // Wake at least every 10 ms so the deadline is seen without pending events.
        auto wake = Glib::signal_timeout().connect([] { return false; }, 10);
        // Blocks until some source is ready. The 10 ms timeout returns false, which removes it
        // after firing, and disconnect covers the case where another event woke the loop first.
        context->iteration(true);
        wake.disconnect();
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // The extra second keeps spinUntil's own timeout from ending the wait before the duration's
    // deadline; the result is not needed.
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

// Walks up from the widget, and any hidden widget on the way gives false. A widget outside root's
// tree is judged by all its ancestors up to the top.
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
        // Visibility is tested last, so a hidden match is skipped and the search goes on to later
        // widgets.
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

namespace {

// Layout and painting wait on the display server and the compositor's frame clock: on a loaded
// machine that can take seconds.
constexpr auto drawingDeadline = std::chrono::seconds(20);

std::filesystem::path screenshotPath(const std::string& name) {
    const auto directory = binaryDirectory() / "screenshots";
    // Called on every screenshot. A failure throws std::filesystem::filesystem_error, which the
    // public save functions turn into a report.
    std::filesystem::create_directories(directory);
    return directory / (name + ".png");
}

// Always returns nullopt, so callers can return its result directly.
std::optional<std::filesystem::path> reportMissing(const std::string& name, const std::string& reason) {
    std::cerr << "screenshot " << name << " not taken: " << reason << std::endl;
    return std::nullopt;
}

std::filesystem::path saveTexture(GdkTexture* texture, const std::string& name) {
    const auto path = screenshotPath(name);
    const bool saved = gdk_texture_save_to_png(texture, path.c_str());
    // The texture reference is released whether or not the save worked, so saveTexture takes over
    // the caller's reference.
    g_object_unref(texture);
    if (!saved) throw std::runtime_error("cannot save " + path.string());
    return path;
}

// Waits until the widget has a size and its window's frame clock has painted once after now, so
// what is rendered is what a person would see.
void waitUntilPainted(Gtk::Widget& widget) {
    if (!spinUntil([&] { return widget.get_mapped() && widget.get_width() > 0 && widget.get_height() > 0; },
                   drawingDeadline)) {
        throw std::runtime_error("widget is not laid out");
    }
    GdkFrameClock* clock = gdk_surface_get_frame_clock(widget.get_native()->get_surface()->gobj());
    if (!clock) throw std::runtime_error("window has no frame clock");
    bool painted = false;
    // The handler writes through a pointer to the local painted. It is disconnected before the
    // throw or return below, so the pointer never outlives this frame.
    const gulong handler = g_signal_connect(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) { *static_cast<bool*>(data) = true; }),
        &painted);
    // Asking for a redraw makes the frame clock paint, so after-paint fires even when nothing on
    // screen changed.
    widget.queue_draw();
    const bool done = spinUntil([&] { return painted; }, drawingDeadline);
    g_signal_handler_disconnect(clock, handler);
    if (!done) throw std::runtime_error("window painted no frame");
}

std::filesystem::path renderWidget(Gtk::Widget& widget, const std::string& name) {
    waitUntilPainted(widget);
    const int width = widget.get_width();
    const int height = widget.get_height();
    auto paintable = Gtk::WidgetPaintable::create(widget);
    GskRenderNode* node = nullptr;
    // A widget that has not been drawn since its last change gives nothing yet.
    spinUntil(
        [&] {
            // Retried until a node appears. spinUntil's result is ignored because node itself is
            // checked afterwards.
            GtkSnapshot* snapshot = gtk_snapshot_new();
            gdk_paintable_snapshot(GDK_PAINTABLE(paintable->gobj()), snapshot, width, height);
            node = gtk_snapshot_free_to_node(snapshot);
            return node != nullptr;
        },
        drawingDeadline);
    if (!node) throw std::runtime_error("nothing drawn");
    GskRenderer* renderer = gtk_native_get_renderer(widget.get_native()->gobj());
    // The viewport covers the whole widget at the size read after painting.
    const graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
    gsk_render_node_unref(node);
    return saveTexture(texture, name);
}

}  // namespace

std::optional<std::filesystem::path> saveWebScreenshot(WebKitWebView* webView, const std::string& name) {
    struct Snapshot {
        bool done = false;
        GdkTexture* texture = nullptr;
    };
    // Held until the answer comes: the callback may run after a missed deadline.
    auto snapshot = std::make_shared<Snapshot>();
    // Answered only once the web process has rendered the page.
    webkit_web_view_get_snapshot(
        webView, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Taking the heap copy into a unique_ptr deletes it when the callback ends, dropping
            // the callback's share of the Snapshot.
            std::unique_ptr<std::shared_ptr<Snapshot>> held(static_cast<std::shared_ptr<Snapshot>*>(data));
            (*held)->texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            (*held)->done = true;
        },
        new std::shared_ptr<Snapshot>(snapshot));
    if (!spinUntil([&] { return snapshot->done; }, drawingDeadline))
        return reportMissing(name, "no answer from WebKit");
    if (!snapshot->texture) return reportMissing(name, "no web content drawn");
    try {
        // exchange clears the field, so the texture reference belongs to saveTexture alone.
        return saveTexture(std::exchange(snapshot->texture, nullptr), name);
    } catch (const std::exception& error) {
        return reportMissing(name, error.what());
    }
}

std::optional<std::filesystem::path> saveScreenshot(Gtk::Widget& widget, const std::string& name) {
    try {
        return renderWidget(widget, name);
    } catch (const std::exception& error) {
        return reportMissing(name, error.what());
    }
}

}  // namespace nz::test
