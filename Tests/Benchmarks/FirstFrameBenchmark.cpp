// Time from exec to the first frame of a program's window, measured from outside on the current
// X display: the program is started, and the display is polled (every millisecond) for a
// viewable top-level window with the expected title whose centre no longer shows the unpainted
// (black) background. NuvraZiro and a bare gtkmm window program are measured alternately, so
// both see the same display and the same machine load. The goal is NuvraZiro at most 1.5x the
// bare program (medians).
//
//   FirstFrameBenchmark [runs=7]     (under xvfb-run; the app with throw-away XDG directories)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "TemporaryDirectory.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A viewable window (at any depth below the root) titled `title`.
std::optional<Window> findWindow(Display* display, Window parent, const std::string& title) {
    Window root = 0;
    Window parentOut = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &parentOut, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int index = 0; index < count && !found; ++index) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[index], &attributes) || attributes.map_state != IsViewable) {
            continue;
        }
        char* name = nullptr;
        if (XFetchName(display, children[index], &name) && name) {
            if (title == name) found = children[index];
            XFree(name);
        }
        if (!found) found = findWindow(display, children[index], title);
    }
    if (children) XFree(children);
    return found;
}

// True once a 32x32 square at the window's centre holds a pixel other than black.
bool painted(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 32 || attributes.height < 32) {
        return false;
    }
    XImage* image =
        XGetImage(display, window, attributes.width / 2 - 16, attributes.height / 2 - 16, 32, 32, AllPlanes, ZPixmap);
    if (!image) return false;
    bool any = false;
    for (int y = 0; y < 32 && !any; ++y) {
        for (int x = 0; x < 32 && !any; ++x) any = (XGetPixel(image, x, y) & 0xffffff) != 0;
    }
    XDestroyImage(image);
    return any;
}

std::optional<double> measure(Display* display, const std::vector<std::string>& command, const std::string& title) {
    std::vector<char*> arguments;
    for (const auto& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, arguments[0], nullptr, nullptr, arguments.data(), environ) != 0) return std::nullopt;
    std::optional<double> elapsed;
    while (Clock::now() - started < std::chrono::seconds(30)) {
        XSync(display, False);
        if (const auto window = findWindow(display, DefaultRootWindow(display), title);
            window && painted(display, *window)) {
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Let the display forget the window before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display (run under xvfb-run)\n");
        return 1;
    }
    const fs::path benchmarks = fs::canonical("/proc/self/exe").parent_path();
    const std::string app = (benchmarks.parent_path() / "bin" / "NuvraZiro").string();
    const std::string bare = (benchmarks / "NuvraZiroBareWindow").string();

    // The app starts from empty per-user directories, as on a first run.
    const nz::test::TemporaryDirectory directories("nz-first-frame");
    const fs::path& scratch = directories.path();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        fs::create_directories(scratch / name);
        ::setenv(name, (scratch / name).c_str(), 1);
    }

    std::vector<double> appTimes;
    std::vector<double> bareTimes;
    for (int run = 0; run < runs; ++run) {
        if (const auto time = measure(display, {bare}, "Bare Window")) bareTimes.push_back(*time);
        if (const auto time = measure(display, {app}, "Nuvra Ziro")) appTimes.push_back(*time);
        std::printf("run %d: bare %.0f ms, app %.0f ms\n", run + 1, bareTimes.empty() ? -1.0 : bareTimes.back(),
                    appTimes.empty() ? -1.0 : appTimes.back());
    }
    XCloseDisplay(display);
    if (appTimes.empty() || bareTimes.empty()) {
        std::fprintf(stderr, "a program never showed its window\n");
        return 1;
    }
    const double ratio = median(appTimes) / median(bareTimes);
    std::printf(
        "exec to first frame (median of %zu/%zu): NuvraZiro %.0f ms, bare gtkmm window %.0f ms, ratio %.2f"
        " (goal <= 1.50) %s\n",
        appTimes.size(), bareTimes.size(), median(appTimes), median(bareTimes), ratio,
        ratio <= 1.5 ? "met" : "NOT MET");
    return ratio <= 1.5 ? 0 : 2;
}
