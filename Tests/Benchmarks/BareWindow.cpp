// The reference for the first-frame benchmark: the smallest gtkmm application with one window
// of the application's default size, started the same way.
#include <gtkmm.h>

namespace {

class BareWindow : public Gtk::Window {
public:
    BareWindow() {
        set_title("Bare Window");
        set_default_size(1280, 800);
        label_.set_text("Bare Window");
        set_child(label_);
    }

private:
    Gtk::Label label_;
};

}  // namespace

int main(int argc, char** argv) {
    auto application = Gtk::Application::create("org.nuvraziro.BareWindow", Gio::Application::Flags::NON_UNIQUE);
    return application->make_window_and_run<BareWindow>(argc, argv);
}
