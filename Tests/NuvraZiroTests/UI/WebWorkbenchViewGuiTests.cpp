/*
 * Loads the Workbench into a WebWorkbenchView and checks what the view lets that page do. Pages
 * come from a fake runtime process that checks a bearer token, from HostileRuntime, an in-process
 * HTTP server with attachments, binary bodies, an authentication challenge, a redirect and
 * scripted frames, or from loopback sockets that never answer or that refuse. The fixture records
 * every callback the view makes and, through WebKit signal handlers and emission hooks, which
 * resources settled, which downloads started, which dialogs were asked for and which navigations
 * WebKit decided on. Each test then spins the GTK main loop until these records show the outcome;
 * pointer tests click through the X server on a display of their own.
 */
#include "UI/WebWorkbenchView.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtkmm/window.h>
#include <webkit/webkit.h>

#include "FakeRuntime.hpp"
#include "GuiTestSupport.hpp"
#include "LocalHTTPServer.hpp"
#include "LoopbackSockets.hpp"
#include "Support/ScopeExit.hpp"
#include "Support/Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "WebPageScript.hpp"

// Last: Xlib's macros (Success, None, ...) would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h>

namespace {

using nz::RuntimeAuthorization;
using nz::RuntimeFailure;
using nz::URL;
using nz::WebWorkbenchView;
using namespace nz::test;

// The stand-in runtime on a loopback port, holding the given token.
class RunningFakeRuntime {
public:
    // Takes a free loopback port, starts the fake runtime on it through HOST and PORT, and hands
    // it the token on standard input followed by a newline, closing the input after it. The
    // constructor then waits until the output says "listening on", so that no request is sent
    // before the server listens.
    explicit RunningFakeRuntime(const RuntimeAuthorization& authorization) : port_(freeLoopbackPort()) {
        nz::Subprocess::Options options;
        options.executablePath = fakeRuntimePath().string();
        options.environment = {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(port_)}};
        options.standardInput = nz::Subprocess::StandardInput::pipe;
        // The output is appended under mutex_ because the wait below reads the same string.
        process_ = nz::Subprocess::launch(options, [this](nz::Subprocess::Stream, std::string_view bytes) {
            std::lock_guard lock(mutex_);
            output_.append(bytes);
        });
        process_->writeStandardInput(authorization.token() + "\n");
        process_->closeStandardInput();
        EXPECT_TRUE(spinUntil([this] {
            std::lock_guard lock(mutex_);
            return output_.find("listening on") != std::string::npos;
        }));
    }
    // Stops the process and waits up to five seconds for it to exit.
    ~RunningFakeRuntime() {
        process_->terminate();
        process_->waitUntilExit(std::chrono::seconds(5));
    }
    // The address is built from a fixed host and this port, and path is expected to start with
    // "/".
    URL url(const std::string& path = "/") const {
        return *URL::parse("http://127.0.0.1:" + std::to_string(port_) + path);
    }
    int port() const { return port_; }

private:
    // port_ is declared before process_, so the port has been chosen before the process is
    // launched with it.
    int port_;
    std::mutex mutex_;
    std::string output_;
    std::shared_ptr<nz::Subprocess> process_;
};

// A runtime that serves a hostile Workbench: attachments, undisplayable bodies, an
// authentication challenge and a redirect, and counts the requests of every path.
class HostileRuntime {
public:
    // attachmentName_ is the file name that /attachment offers and redirect_ is where /redirect
    // sends. Both are declared before server_, so they are initialized before the routes that read
    // them are registered and served.
    explicit HostileRuntime(std::string attachmentName = "attachment.txt", std::string redirect = "/")
        : attachmentName_(std::move(attachmentName)),
          redirect_(std::move(redirect)),
          server_([this](httplib::Server& routes) {
              // Counts each request by its path before routing; returning Unhandled lets the
              // matching route answer it as usual.
              routes.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
                  std::lock_guard lock(mutex_);
                  ++requests_[request.path];
                  return httplib::Server::HandlerResponse::Unhandled;
              });
              // The Workbench page; the tests check its title, "Workbench", to see that the page
              // stayed.
              routes.Get("/", [](const httplib::Request&, httplib::Response& response) {
                  response.set_content("<!DOCTYPE html><title>Workbench</title><h1>Workbench</h1>",
                                       "text/html; charset=utf-8");
              });
              // Offers its body as an attachment under attachmentName_, which asks the browser to
              // save it instead of showing it.
              routes.Get("/attachment", [this](const httplib::Request&, httplib::Response& response) {
                  response.set_header("Content-Disposition", "attachment; filename=\"" + attachmentName_ + "\"");
                  response.set_content("the page's content", "text/plain");
              });
              routes.Get("/plain", [](const httplib::Request&, httplib::Response& response) {
                  response.set_content("the page's content", "text/plain");
              });
              // A few binary bytes served as application/octet-stream, a body the page cannot
              // display.
              routes.Get("/binary", [](const httplib::Request&, httplib::Response& response) {
                  // clang-format off
                  response.set_content(std::string("\x7f" "ELF\x02\x01", 6), "application/octet-stream");
                  // clang-format on
              });
              // Answers 401 with a Basic challenge, which makes WebKit ask the view for
              // credentials.
              routes.Get("/challenge", [](const httplib::Request&, httplib::Response& response) {
                  response.status = 401;
                  response.set_header("WWW-Authenticate", "Basic realm=\"Workbench\"");
                  response.set_content("denied", "text/html");
              });
              // Sends every request to redirect_, which tests may point at a preview address.
              routes.Get("/redirect", [this](const httplib::Request&, httplib::Response& response) {
                  response.set_redirect(redirect_);
              });
              // A frame whose every click asks for fullscreen and tells its parent the answer.
              routes.Get("/fullscreen", [](const httplib::Request&, httplib::Response& response) {
                  // The click handler asks for fullscreen one microtask later and posts either
                  // outcome to the parent page.
                  response.set_content(
                      "<!DOCTYPE html><body style='margin:0;height:100vh' onclick=\"Promise.resolve()"
                      ".then(() => document.documentElement.requestFullscreen())"
                      ".then(() => parent.postMessage('fullscreen: granted', '*'), "
                      "() => parent.postMessage('fullscreen: refused', '*'))\">",
                      "text/html");
              });
              // A frame that takes the whole window to its own server.
              routes.Get("/top", [](const httplib::Request&, httplib::Response& response) {
                  // The frame's script sends the top window to /main on the frame's own server.
                  response.set_content("<!DOCTYPE html><script>top.location.href = location.origin + '/main';</script>",
                                       "text/html");
              });
          }) {}

    URL url(const std::string& path = "/") const { return server_.url(path); }
    int port() const { return server_.port(); }
    // Returns 0 for a path never requested; the lock is needed because the server's threads write
    // the counts.
    int requests(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = requests_.find(path);
        return found == requests_.end() ? 0 : found->second;
    }

private:
    const std::string attachmentName_;
    const std::string redirect_;
    // mutable so that requests() can lock it while being const.
    mutable std::mutex mutex_;
    std::map<std::string, int> requests_;
    // Declared last, so the server is destroyed first and stops serving before the fields its
    // routes read go away.
    LocalHTTPServer server_;
};

// Counts emissions of a web view signal, handled or not, while it lives.
class SignalEmissions {
public:
    // An emission hook runs on every emission of the signal on any web view, whether or not a
    // handler handles it, and returning TRUE keeps it installed. The hook writes through a pointer
    // to count_, which is why the object cannot be copied and removes its hook when destroyed.
    explicit SignalEmissions(const char* signal) : id_(g_signal_lookup(signal, WEBKIT_TYPE_WEB_VIEW)) {
        hook_ = g_signal_add_emission_hook(
            id_, 0,
            [](GSignalInvocationHint*, guint, const GValue*, gpointer count) -> gboolean {
                ++*static_cast<int*>(count);
                return TRUE;
            },
            &count_, nullptr);
    }
    ~SignalEmissions() { g_signal_remove_emission_hook(id_, hook_); }
    SignalEmissions(const SignalEmissions&) = delete;
    SignalEmissions& operator=(const SignalEmissions&) = delete;
    int count() const { return count_; }

private:
    guint id_;
    gulong hook_ = 0;
    int count_ = 0;
};

// The addresses of the navigations WebKit asked the view about, however it decided.
class NavigationDecisions {
public:
    // In a decide-policy emission, values[1] holds the decision and values[2] its type. Response
    // decisions are skipped; every other decision is treated as a navigation decision, and the
    // address of its request is recorded.
    NavigationDecisions() : id_(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW)) {
        hook_ = g_signal_add_emission_hook(
            id_, 0,
            [](GSignalInvocationHint*, guint, const GValue* values, gpointer self) -> gboolean {
                if (g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
                auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
                // The hook holds this object's address, so it must not be copied or outlive the
                // hook it removes.
                static_cast<NavigationDecisions*>(self)->addresses_.push_back(
                    webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                return TRUE;
            },
            this, nullptr);
    }
    ~NavigationDecisions() { g_signal_remove_emission_hook(id_, hook_); }
    NavigationDecisions(const NavigationDecisions&) = delete;
    NavigationDecisions& operator=(const NavigationDecisions&) = delete;
    // True when WebKit was asked about exactly this address at any time since the object was made.
    bool asked(const std::string& address) const {
        return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
    }

private:
    guint id_;
    gulong hook_ = 0;
    std::vector<std::string> addresses_;
};

// Clicks the primary button at a point of the web view (in its own coordinates) through the X
// server, as a person would: only such input counts as the user's for a page. The window is
// raised and given the keyboard first: there is no window manager, and a whole executable run at
// once keeps its earlier tests' windows on the same display.
void clickAt(WebKitWebView* webView, double x, double y) {
    GtkWidget* widget = GTK_WIDGET(webView);
    GtkNative* native = gtk_widget_get_native(widget);
    // The point is first converted from the web view into its native widget, then shifted by the
    // surface transform, which gives the native's offset inside its surface, to get surface
    // coordinates.
    const graphene_point_t point = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
    graphene_point_t inNative;
    ASSERT_TRUE(gtk_widget_compute_point(widget, GTK_WIDGET(native), &point, &inNative));
    double offsetX = 0, offsetY = 0;
    gtk_native_get_surface_transform(native, &offsetX, &offsetY);
    GdkSurface* surface = gtk_native_get_surface(native);
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    // Raising the window and giving it the input focus makes the click reach this window and lets
    // the page have the focus.
    XRaiseWindow(display, gdk_x11_surface_get_xid(surface));
    XSetInputFocus(display, gdk_x11_surface_get_xid(surface), RevertToParent, CurrentTime);
    int rootX = 0, rootY = 0;
    Window child = 0;
    // Converts the surface point into root window coordinates, which XTest's motion event expects.
    XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display),
                          static_cast<int>(inNative.x + offsetX), static_cast<int>(inNative.y + offsetY), &rootX,
                          &rootY, &child);
    // Moves the pointer, then presses and releases button 1; the flush sends the events to the
    // server at once.
    XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
}

// Counts only the direct children of the widget.
int childCount(GtkWidget* widget) {
    int count = 0;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        ++count;
    }
    return count;
}

// Visible windows other than the given one: a dialog that WebKit opened would be one.
int otherVisibleWindows(Gtk::Window& own) {
    // g_list_model_get_item returns a new reference to each window, which is dropped after the
    // check.
    GListModel* toplevels = gtk_window_get_toplevels();
    int count = 0;
    for (guint index = 0; index < g_list_model_get_n_items(toplevels); ++index) {
        auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, index));
        if (window != GTK_WIDGET(own.gobj()) && gtk_widget_get_visible(window)) ++count;
        g_object_unref(window);
    }
    return count;
}

class WebWorkbenchViewGuiTests : public ::testing::Test {
protected:
    void SetUp() override { initializeGtk(); }
    // Disconnects every handler that was given this fixture as its data from the view and its
    // network session before the window goes, so a late signal cannot reach a destroyed fixture.
    // The short spin lets destruction finish before the next test.
    void TearDown() override {
        if (view) {
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_network_session(view->webView()), this);
            g_signal_handlers_disconnect_by_data(view->webView(), this);
        }
        if (window) window->destroy();
        spinFor(std::chrono::milliseconds(20));
    }

    // Builds a fresh window and view for the address, with the optional token and preview port,
    // the load timeout and the folder for content rules. Every callback only records what it was
    // given, and the web view's signals are hooked so that resources and downloads are counted
    // too.
    WebWorkbenchView& show(URL url, std::optional<RuntimeAuthorization> authorization,
                           std::optional<std::uint16_t> previewPort = std::nullopt,
                           std::chrono::milliseconds loadTimeout = WebWorkbenchView::defaultLoadTimeout) {
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(900, 600);
        view = Gtk::make_managed<WebWorkbenchView>(
            std::move(url), std::move(authorization), previewPort, [this] { ++readyCalls; },
            [this](RuntimeFailure failure) { failures.push_back(std::move(failure)); },
            [this](WebWorkbenchView::Reply reply) { chooseReplies.push_back(std::move(reply)); },
            [this](WebWorkbenchView::Reply reply) { connectReplies.push_back(std::move(reply)); },
            [this](const URL& opened) { openedExternally.push_back(opened); },
            std::string(nz::WorkbenchExternalNavigationPolicy::defaultSignInHost), loadTimeout, ruleFolder);
        // What became of each resource the page asked for, and each download WebKit started.
        g_signal_connect(view->webView(), "resource-load-started",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer self) {
                             // A resource counts as settled whether it finished or failed, so
                             // settledResources maps an address to how many of its loads have
                             // ended either way.
                             const auto settle = +[](WebKitWebResource* resource, gpointer self) {
                                 ++static_cast<WebWorkbenchViewGuiTests*>(self)
                                       ->settledResources[webkit_web_resource_get_uri(resource)];
                             };
                             g_signal_connect(resource, "finished", G_CALLBACK(settle), self);
                             g_signal_connect(resource, "failed",
                                              G_CALLBACK(+[](WebKitWebResource* resource, GError*, gpointer self) {
                                                  ++static_cast<WebWorkbenchViewGuiTests*>(self)
                                                        ->settledResources[webkit_web_resource_get_uri(resource)];
                                              }),
                                              self);
                         }),
                         this);
        // Downloads are started on the network session, not on the web view, so the count is
        // hooked there.
        g_signal_connect(webkit_web_view_get_network_session(view->webView()), "download-started",
                         G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload*, gpointer self) {
                             ++static_cast<WebWorkbenchViewGuiTests*>(self)->downloadsStarted;
                         }),
                         this);
        window->set_child(*view);
        window->present();
        return *view;
    }

    // The scripts end in "; 0" where their value matters, so that a run that completed yields "0".
    std::string evaluate(const std::string& script) { return evaluateInPage(view->webView(), script); }
    std::string post(const std::string& body) { return postToBridge(view->webView(), body); }

    // WebKit gives no title before a page has set one; that case reads as "".
    std::string title() {
        const char* text = webkit_web_view_get_title(view->webView());
        return text ? text : "";
    }
    // Pages in these tests report their results through document.title, so waiting for a title is
    // waiting for an answer.
    bool waitForTitle(const std::string& expected) {
        return spinUntil([&] { return title() == expected; });
    }
    std::string pageURI() { return webkit_web_view_get_uri(view->webView()); }

    std::unique_ptr<Gtk::Window> window;
    WebWorkbenchView* view = nullptr;
    int readyCalls = 0;
    std::vector<RuntimeFailure> failures;
    std::vector<WebWorkbenchView::Reply> chooseReplies;
    std::vector<WebWorkbenchView::Reply> connectReplies;
    std::vector<URL> openedExternally;
    // Keyed by resource address, with the number of loads of that address that have ended.
    std::map<std::string, int> settledResources;
    int downloadsStarted = 0;
    // The rule folder lies under this test's own temporary folder; a test may point it elsewhere
    // before calling show.
    TemporaryDirectory folders{"nz-web-view"};
    // Where the view compiles its content rules.
    std::filesystem::path ruleFolder = folders / "rules";
};

TEST_F(WebWorkbenchViewGuiTests, LoadsThePageWithTheTokenOnceAndAnswersItsRequests) {
    const auto authorization = RuntimeAuthorization::secureRandom();
    RunningFakeRuntime runtime(authorization);
    show(runtime.url(), authorization);
    // The first load may be slow to start, so the page gets up to 30 seconds to become ready.
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    // The server saw the bearer token on the first request.
    EXPECT_EQ(evaluate("document.getElementById('authorization').textContent"), "authorized");
    saveWebScreenshot(view->webView(), "workbench");

    // The page shows a choose request's answer in its title, as "choose: " followed by the reply.
    evaluate("document.getElementById('choose').click(); 0");
    ASSERT_TRUE(spinUntil([&] { return chooseReplies.size() == 1; }));
    chooseReplies[0]("/home/user/Projects/app");
    EXPECT_TRUE(waitForTitle("choose: /home/user/Projects/app"));

    evaluate("document.getElementById('connect-github').click(); 0");
    ASSERT_TRUE(spinUntil([&] { return connectReplies.size() == 1; }));
    // A connect request answered with std::nullopt reaches the page as null.
    connectReplies[0](std::nullopt);
    EXPECT_TRUE(waitForTitle("connect-github: null"));

    evaluate("document.getElementById('unknown').click(); 0");
    // An action the view does not know gets the error text without any callback being called.
    EXPECT_TRUE(waitForTitle("unknown-action: error: unsupported workspace request"));

    // Two requests waiting at once each get their own reply, in the order they are answered.
    evaluate("document.getElementById('choose').click(); document.getElementById('connect-github').click(); 0");
    // Both requests are open at once; answering the second one first shows that each reply goes to
    // its own request.
    ASSERT_TRUE(spinUntil([&] { return chooseReplies.size() == 2 && connectReplies.size() == 2; }));
    connectReplies[1]("saved");
    EXPECT_TRUE(waitForTitle("connect-github: saved"));
    chooseReplies[1](std::nullopt);
    EXPECT_TRUE(waitForTitle("choose: null"));
    EXPECT_EQ(evaluate("document.getElementById('connect-github-result').textContent"), "saved");
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(readyCalls, 1);

    // A later navigation of the page carries no token.
    evaluate("document.getElementById('again').click(); 0");
    // Every main-frame load that completes calls ready again, which brings the count to 2.
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 2; }));
    EXPECT_EQ(pageURI(), runtime.url("/?again").absoluteString());
    EXPECT_EQ(evaluate("document.getElementById('authorization').textContent"), "unauthorized");
}

TEST_F(WebWorkbenchViewGuiTests, MalformedRequestsGetTheErrorText) {
    const auto authorization = RuntimeAuthorization::secureRandom();
    RunningFakeRuntime runtime(authorization);
    show(runtime.url(), authorization);
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    // None of these bodies is an object whose action member is exactly one known action, so each
    // one gets the error text and none reaches a callback.
    for (const char* body :
         {"'choose'", "{}", "{action: 'Choose'}", "{action: 5}", "['choose']", "null", "{kind: 'choose'}",
          // The whole text is the action: a NUL does not end it.
          "{action: 'choose\\u0000anything'}", "{action: 'choose\\u0000'}", "{action: 'connect-github\\u0000choose'}",
          "{action: '\\u0000choose'}"}) {
        EXPECT_EQ(post(body), "error: unsupported workspace request") << body;
    }
    EXPECT_TRUE(chooseReplies.empty());
    EXPECT_TRUE(connectReplies.empty());
    // Members other than "action" are ignored.
    evaluate(
        "window.webkit.messageHandlers.nuvraZiroWorkspace.postMessage({action: 'choose', extra: [1]}).then(r => { "
        "document.title = 'raw: ' + r; }); 0");
    // The extra member does not stop the request: the choose callback is called and its reply
    // reaches the page.
    ASSERT_TRUE(spinUntil([&] { return chooseReplies.size() == 1; }));
    chooseReplies[0]("/srv");
    EXPECT_TRUE(waitForTitle("raw: /srv"));
}

TEST_F(WebWorkbenchViewGuiTests, NavigationStaysOnTheRuntimeAndTheSignInPageGoesToTheBrowser) {
    const auto authorization = RuntimeAuthorization::secureRandom();
    RunningFakeRuntime runtime(authorization);
    // A second runtime that holds the same token at another port, so a refused navigation there is
    // not explained by a wrong token.
    RunningFakeRuntime other(authorization);
    show(runtime.url(), authorization);
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    const std::string home = pageURI();

    struct Case {
        std::string name;
        std::string link;
        std::string href;
        std::optional<std::string> openedInBrowser;
    };
    // Of these, only the sign-in page opened in a new window goes to the external browser; every
    // other navigation is refused, and the page stays where it was.
    const std::vector<Case> cases{
        {"another port", "away", other.url("/").absoluteString(), std::nullopt},
        {"another port, new window", "away-window", other.url("/").absoluteString(), std::nullopt},
        {"localhost at the right port", "away", "http://localhost:" + std::to_string(runtime.port()) + "/",
         std::nullopt},
        {"sign-in page in the same window", "away", "https://auth.openai.com/codex/device", std::nullopt},
        {"sign-in page in a new window", "away-window", "https://auth.openai.com/codex/device",
         "https://auth.openai.com/codex/device"},
    };
    for (const auto& [name, link, href, openedInBrowser] : cases) {
        SCOPED_TRACE(name);
        openedExternally.clear();
        // Each script runs in the page's global scope: a top-level const would be declared twice.
        ASSERT_EQ(
            evaluate("{ const a = document.getElementById('" + link + "'); a.href = '" + href + "'; a.click(); } 0"),
            "0");
        // A refused navigation signals nothing, so those cases wait 400 ms before checking that
        // nothing happened.
        if (openedInBrowser) {
            spinUntil([&] { return !openedExternally.empty(); });
        } else {
            spinFor(std::chrono::milliseconds(400));
        }
        EXPECT_EQ(pageURI(), home);
        EXPECT_EQ(readyCalls, 1);
        EXPECT_TRUE(failures.empty());
        ASSERT_EQ(openedExternally.size(), openedInBrowser ? 1u : 0u);
        if (openedInBrowser) {
            EXPECT_EQ(openedExternally[0].absoluteString(), *openedInBrowser);
        }
    }
    // Any page of the runtime's own address is allowed.
    evaluate("const b = document.getElementById('away'); b.href = '/other/page?x=1'; b.click(); 0");
    EXPECT_TRUE(spinUntil([&] { return readyCalls == 2; }));
    EXPECT_EQ(pageURI(), runtime.url("/other/page?x=1").absoluteString());
}

TEST_F(WebWorkbenchViewGuiTests, UpdatesReloadOnlyForAnotherAddress) {
    const auto authorization = RuntimeAuthorization::secureRandom();
    RunningFakeRuntime runtime(authorization);
    const auto second = RuntimeAuthorization::secureRandom();
    RunningFakeRuntime other(second);
    show(runtime.url(), authorization);
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));

    // The same address with another token does not reload; after 400 ms ready has still not been
    // called again.
    view->update(runtime.url(), RuntimeAuthorization::secureRandom(), std::nullopt);
    spinFor(std::chrono::milliseconds(400));
    EXPECT_EQ(readyCalls, 1);

    // Another address reloads with the token that is given along with it, which the second runtime
    // shows as authorized.
    view->update(other.url(), second, std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 2; }));
    EXPECT_EQ(pageURI(), other.url().absoluteString());
    EXPECT_EQ(evaluate("document.getElementById('authorization').textContent"), "authorized");
    EXPECT_TRUE(failures.empty());
}

TEST_F(WebWorkbenchViewGuiTests, ARefusedConnectionFailsAndACancelledLoadDoesNot) {
    // A load that hangs, replaced by another load: cancelled, not failed.
    SilentLoopbackServer silent;
    RefusingLoopbackPort refusing;
    show(*URL::parse("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), std::nullopt);
    spinFor(std::chrono::milliseconds(500));
    view->update(*URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"), std::nullopt, std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return !failures.empty(); }, std::chrono::seconds(30)));
    // Waits 200 ms past the first failure so that a second one, as from the replaced load, would
    // still be counted.
    spinFor(std::chrono::milliseconds(200));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], (RuntimeFailure{"Workbenchを表示できません", "ローカルのWorkbenchに接続できませんでした。",
                                           "Runtimeの準備を確認して、もう一度試してください。", std::nullopt}));
    EXPECT_EQ(readyCalls, 0);
}

TEST_F(WebWorkbenchViewGuiTests, AnEndpointWithoutAPolicyShowsNothing) {
    const auto authorization = RuntimeAuthorization::secureRandom();
    RunningFakeRuntime runtime(authorization);
    show(*URL::parse("http://localhost:" + std::to_string(runtime.port()) + "/"), authorization);
    spinFor(std::chrono::seconds(2));
    EXPECT_EQ(readyCalls, 0);
    EXPECT_TRUE(failures.empty());
    EXPECT_NE(title(), "Workbench");
}

TEST_F(WebWorkbenchViewGuiTests, NothingThePageSendsIsSavedAndTheWorkbenchStays) {
    // A file of the user's under the name the page asks for, where WebKit would save it. The
    // name is this run's own: test runs side by side share the home directory.
    const std::string stem = "nz-download-" + std::to_string(std::random_device{}());
    const std::string name = stem + ".txt";
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // Falls back to the home directory when there is no downloads directory, and makes sure the
    // folder exists.
    const std::filesystem::path folder = downloads ? downloads : g_get_home_dir();
    std::filesystem::create_directories(folder);
    const auto usersFile = folder / name;
    std::ofstream(usersFile) << "the user's file";
    // Removes the user's file when the test leaves, on a failed assertion as well.
    nz::ScopeExit removeUsersFile([&] { std::filesystem::remove(usersFile); });

    // The attachment is offered under the same name as the user's file, so a saved attachment
    // could overwrite it or appear next to it.
    HostileRuntime runtime(name);
    show(runtime.url(), std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    const std::string home = pageURI();

    struct Case {
        const char* name;
        std::string script;
        std::string path;
        bool startsDownload;
    };
    // Only the download link starts a download; every other case must end its load without one.
    // Each case waits for what has to happen, the download starting or the resource settling,
    // before checking that the Workbench is still shown.
    const std::vector<Case> cases{
        {"attachment in the main frame",
         "{ const a = document.createElement('a'); a.href = '/attachment'; document.body.append(a); a.click(); } 0",
         "/attachment", false},
        {"attachment in a sub-frame, no click",
         "{ const f = document.createElement('iframe'); f.src = '/attachment?frame'; document.body.append(f); } 0",
         "/attachment?frame", false},
        {"undisplayable body in the main frame", "location.href = '/binary'; 0", "/binary", false},
        {"undisplayable body in a sub-frame",
         "{ const f = document.createElement('iframe'); f.src = '/binary?frame'; document.body.append(f); } 0",
         "/binary?frame", false},
        {"a download link",
         "{ const a = document.createElement('a'); a.href = '/plain'; a.download = '" + name +
             "'; document.body.append(a); a.click(); } 0",
         "/plain", true},
        {"a second attachment under the same name",
         "{ const f = document.createElement('iframe'); f.src = '/attachment?again'; document.body.append(f); } 0",
         "/attachment?again", false},
    };
    for (const auto& [caseName, script, path, startsDownload] : cases) {
        SCOPED_TRACE(caseName);
        const std::string address = runtime.url(path).absoluteString();
        // operator[] starts an address never seen at 0.
        const int settledBefore = settledResources[address];
        const int downloadsBefore = downloadsStarted;
        ASSERT_EQ(evaluate(script), "0");
        if (startsDownload) {
            ASSERT_TRUE(spinUntil([&] { return downloadsStarted > downloadsBefore; }));
        } else {
            ASSERT_TRUE(spinUntil([&] { return settledResources[address] > settledBefore; }));
        }
        EXPECT_EQ(pageURI(), home);
        EXPECT_EQ(title(), "Workbench");
    }

    // The user's file still holds what the test wrote into it.
    std::ifstream kept(usersFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's file");
    // Any other file whose name starts with the stem, in the downloads folder or the home
    // directory, was saved from the page.
    for (const auto& place : {folder, std::filesystem::path(g_get_home_dir())}) {
        for (const auto& entry : std::filesystem::directory_iterator(place)) {
            if (entry.path().filename().string().starts_with(stem) && entry.path() != usersFile) {
                ADD_FAILURE() << "written by the page: " << entry.path();
            }
        }
    }
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(readyCalls, 1);
    saveWebScreenshot(view->webView(), "workbench-download-refused");
}

TEST_F(WebWorkbenchViewGuiTests, WebKitShowsNoDialogsOfItsOwn) {
    HostileRuntime runtime;
    show(runtime.url(), std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    const std::string home = pageURI();
    SignalEmissions scriptDialogs("script-dialog");
    SignalEmissions fileChoosers("run-file-chooser");
    SignalEmissions challenges("authenticate");
    SignalEmissions prints("print");
    // The web view's children are counted before any dialog is asked for, to be compared at the
    // end.
    const int webViewChildren = childCount(GTK_WIDGET(view->webView()));

    // A dialog left open would hold the script until it closed: the answers come back at once,
    // as from dismissed dialogs.
    EXPECT_EQ(evaluate("alert('hostile'); String(confirm('Leave?')) + ',' + String(prompt('Name?', 'x'))"),
              "false,null");
    // The alert, the confirm and the prompt each emit the signal once.
    EXPECT_EQ(scriptDialogs.count(), 3);

    // The title would become "chosen" only if a file were chosen; the final title check shows that
    // none was.
    evaluate(
        "{ const i = document.createElement('input'); i.type = 'file'; "
        "i.onchange = () => { document.title = 'chosen'; }; document.body.append(i); i.click(); } 0");
    ASSERT_TRUE(spinUntil([&] { return fileChoosers.count() == 1; }));

    evaluate("window.print(); 0");
    ASSERT_TRUE(spinUntil([&] { return prints.count() == 1; }));

    // A colour input keeps its colour.
    SignalEmissions colorChoosers("run-color-chooser");
    evaluate(
        "{ const i = document.createElement('input'); i.type = 'color'; i.id = 'color'; i.value = '#123456'; "
        "document.body.append(i); i.getBoundingClientRect(); i.click(); } 0");
    ASSERT_TRUE(spinUntil([&] { return colorChoosers.count() == 1; }));
    // WebKit's own chooser would open after the signal, and close when the page navigates.
    EXPECT_FALSE(spinUntil([&] { return otherVisibleWindows(*window) > 0; }, std::chrono::seconds(2)));
    EXPECT_EQ(evaluate("document.getElementById('color').value"), "#123456");

    // A challenge is cancelled, which ends its load instead of holding it for credentials: in
    // a sub-frame and in the main frame, where the Workbench stays.
    evaluate(
        "{ const f = document.createElement('iframe'); f.id = 'challenge'; f.src = '/challenge'; "
        "document.body.append(f); } 0");
    // The sub-frame's challenge emits authenticate once.
    ASSERT_TRUE(spinUntil([&] { return challenges.count() == 1; }));
    // WebKit gives a challenge of the same page and realm that arrives while another is still
    // open that one's answer, without asking again: the sub-frame's load ends first.
    const std::string subFrameChallenge = runtime.url("/challenge").absoluteString();
    // The sub-frame's load has to end before the main frame asks, so that the second challenge is
    // not answered from the first.
    ASSERT_TRUE(spinUntil([&] { return settledResources[subFrameChallenge] > 0; }));
    SignalEmissions mainFrameFailures("load-failed");
    // The main-frame challenge emits authenticate again and ends as a failed load, while the
    // Workbench stays.
    evaluate("location.href = '/challenge?main'; 0");
    ASSERT_TRUE(spinUntil([&] { return challenges.count() == 2; }));
    ASSERT_TRUE(spinUntil([&] { return mainFrameFailures.count() == 1; }));

    // WebKit's own dialogs open within the signal: the file chooser and the print dialog as
    // windows, the script and credential dialogs as children laid over the web view.
    EXPECT_EQ(otherVisibleWindows(*window), 0);
    EXPECT_EQ(childCount(GTK_WIDGET(view->webView())), webViewChildren);
    EXPECT_EQ(title(), "Workbench");
    EXPECT_EQ(pageURI(), home);
    EXPECT_TRUE(failures.empty());
    saveWebScreenshot(view->webView(), "workbench-dialogs-refused");
}

TEST_F(WebWorkbenchViewGuiTests, APreviewAddressStaysBelowTheMainFrame) {
    HostileRuntime gateway;
    RefusingLoopbackPort deadGateway;
    HostileRuntime runtime;
    // The gateway's port is given as the preview port, which makes its .localhost addresses
    // preview addresses.
    show(runtime.url(), std::nullopt, static_cast<std::uint16_t>(gateway.port()));
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    const std::string home = pageURI();
    // Builds a preview address: a name under localhost at the given port.
    const auto previewOn = [](int port) { return "http://abcdefghij012345.localhost:" + std::to_string(port); };

    // A sub-frame may show it, once the rule keeps it out of the main frame.
    ASSERT_TRUE(spinUntil([&] { return view->mainFramePreviewRuleInPlace(); }));
    evaluate("{ const f = document.createElement('iframe'); f.src = '" + previewOn(gateway.port()) +
             "/frame'; document.body.append(f); } 0");
    // The sub-frame's request reached the gateway once.
    ASSERT_TRUE(spinUntil([&] { return gateway.requests("/frame") == 1; }));

    // The main frame may not, whether the gateway answers or not: the Workbench stays.
    SignalEmissions mainFrameFailures("load-failed");
    struct Case {
        const char* name;
        int gatewayPort;
        std::string script;
    };
    const std::vector<Case> cases{
        {"assigned location", gateway.port(), "location.href = '" + previewOn(gateway.port()) + "/main'; 0"},
        {"clicked link", gateway.port(),
         "{ const a = document.createElement('a'); a.href = '" + previewOn(gateway.port()) +
             "/main'; document.body.append(a); a.click(); } 0"},
        {"gateway that does not answer", deadGateway.port(),
         "location.href = '" + previewOn(deadGateway.port()) + "/main'; 0"},
    };
    // Each case gives the view the same runtime address with the case's preview port, which does
    // not reload the page, and waits until the rule for that port is in place.
    for (const auto& [name, gatewayPort, script] : cases) {
        SCOPED_TRACE(name);
        view->update(runtime.url(), std::nullopt, static_cast<std::uint16_t>(gatewayPort));
        ASSERT_TRUE(spinUntil([&] { return view->mainFramePreviewRuleInPlace(); }));
        const int failedBefore = mainFrameFailures.count();
        ASSERT_EQ(evaluate(script), "0");
        // Each attempt ends as a failed main-frame load, and no request for /main reaches the
        // gateway.
        ASSERT_TRUE(spinUntil([&] { return mainFrameFailures.count() > failedBefore; }));
        EXPECT_EQ(gateway.requests("/main"), 0);
        EXPECT_EQ(pageURI(), home);
        EXPECT_EQ(title(), "Workbench");
    }
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(readyCalls, 1);
    saveWebScreenshot(view->webView(), "workbench-preview-refused");
}

TEST_F(WebWorkbenchViewGuiTests, AFirstLoadThatIsRefusedOrNeverAnsweredFails) {
    HostileRuntime gateway;
    HostileRuntime runtime("attachment.txt",
                           "http://abcdefghij012345.localhost:" + std::to_string(gateway.port()) + "/");
    SilentLoopbackServer silent;
    struct Case {
        const char* name;
        URL address;
        std::optional<std::uint16_t> previewPort;
        std::chrono::milliseconds timeout;
    };
    // A first load that is redirected to a preview address, that is offered as an attachment or
    // that gets no answer within 1500 ms must fail with WebWorkbenchView::loadFailure.
    const std::vector<Case> cases{
        {"redirected to a preview address", runtime.url("/redirect"), static_cast<std::uint16_t>(gateway.port()),
         WebWorkbenchView::defaultLoadTimeout},
        {"an attachment", runtime.url("/attachment"), std::nullopt, WebWorkbenchView::defaultLoadTimeout},
        {"never answered", *URL::parse("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), std::nullopt,
         std::chrono::milliseconds(1500)},
    };
    for (const auto& [name, address, previewPort, timeout] : cases) {
        SCOPED_TRACE(name);
        failures.clear();
        readyCalls = 0;
        show(address, std::nullopt, previewPort, timeout);
        ASSERT_TRUE(spinUntil([&] { return !failures.empty(); }, std::chrono::seconds(30)));
        EXPECT_EQ(failures[0], WebWorkbenchView::loadFailure());
        EXPECT_EQ(readyCalls, 0);
        // Tears the case's view down by hand and forgets it, so that the next show starts without
        // it and the fixture's own TearDown later finds only the last view.
        TearDown();
        view = nullptr;
        window.reset();
    }

    // A page that loads in time is not failed when the time is up.
    failures.clear();
    const auto timeout = std::chrono::seconds(3);
    const auto shown = std::chrono::steady_clock::now();
    show(runtime.url(), std::nullopt, std::nullopt, timeout);
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1 || !failures.empty(); }, std::chrono::seconds(30)));
    if (readyCalls == 1) {
        // When the page became ready, waits until 300 ms past the moment the timeout would end, so
        // a timer still running would have reported a failure by then.
        spinFor(
            std::chrono::duration_cast<std::chrono::milliseconds>(shown + timeout - std::chrono::steady_clock::now()) +
            std::chrono::milliseconds(300));
        EXPECT_TRUE(failures.empty());
    }
}

// Tests that click into the page through the X server, each on a display of its own.
class WebWorkbenchViewPointerGuiTests : public WebWorkbenchViewGuiTests {
protected:
    // Moves to a display of its own before the base SetUp initializes GTK.
    void SetUp() override {
        useOwnDisplay();
        WebWorkbenchViewGuiTests::SetUp();
    }
};

TEST_F(WebWorkbenchViewPointerGuiTests, NoPageOrPreviewFrameTakesTheWholeScreen) {
    HostileRuntime gateway;
    HostileRuntime runtime;
    show(runtime.url(), std::nullopt, static_cast<std::uint16_t>(gateway.port()));
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(spinUntil([&] { return view->mainFramePreviewRuleInPlace(); }));
    SignalEmissions fullscreenEntries("enter-fullscreen");

    // The page itself, on a script the user's action runs.
    evaluate(
        "Promise.resolve().then(() => document.documentElement.requestFullscreen())"
        ".then(() => { document.title = 'fullscreen: granted'; }, () => { document.title = 'fullscreen: refused'; }); "
        "0");
    EXPECT_TRUE(waitForTitle("fullscreen: refused"));
    EXPECT_EQ(evaluate("String(document.fullscreenElement)"), "null");
    EXPECT_FALSE(window->is_fullscreen());

    // A preview frame that may ask for it, clicked by the user.
    evaluate(
        "window.onmessage = e => { document.title = e.data; }; "
        "{ const f = document.createElement('iframe'); f.allow = 'fullscreen'; f.allowFullscreen = true; "
        "f.style = 'position:fixed;left:0;top:0;width:100%;height:100%;border:0'; "
        "f.onload = () => { document.title = 'frame loaded'; }; "
        "f.src = 'http://abcdefghij012345.localhost:" +
        std::to_string(gateway.port()) + "/fullscreen'; document.body.append(f); } 0");
    ASSERT_TRUE(waitForTitle("frame loaded"));
    const int width = gtk_widget_get_width(GTK_WIDGET(view->webView()));
    const int height = gtk_widget_get_height(GTK_WIDGET(view->webView()));
    // A click another window took is lost: click again until the frame has answered.
    auto clicked = std::chrono::steady_clock::time_point();
    ASSERT_TRUE(spinUntil(
        [&] {
            if (title().starts_with("fullscreen: ")) return true;
            // Clicks again at most once a second until the frame's answer arrives through the
            // title.
            if (std::chrono::steady_clock::now() - clicked > std::chrono::seconds(1)) {
                clickAt(view->webView(), width / 2.0, height / 2.0);
                clicked = std::chrono::steady_clock::now();
            }
            return false;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(title(), "fullscreen: refused");
    EXPECT_EQ(evaluate("String(document.fullscreenElement)"), "null");
    EXPECT_FALSE(window->is_fullscreen());
    // WebKit never entered fullscreen for the page or the frame.
    EXPECT_EQ(fullscreenEntries.count(), 0);
    saveScreenshot(*window, "workbench-fullscreen-refused");
}

TEST_F(WebWorkbenchViewPointerGuiTests, EveryPermissionIsDenied) {
    HostileRuntime runtime;
    show(runtime.url(), std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    SignalEmissions permissionRequests("permission-request");

    // A click on the document asks for pointer lock, and the outcome reaches the title; a rejected
    // promise or a thrown error is swallowed so that only the events report.
    evaluate(
        "document.onpointerlockchange = () => { document.title = 'pointer lock: ' + "
        "(document.pointerLockElement ? 'granted' : 'released'); }; "
        "document.onpointerlockerror = () => { document.title = 'pointer lock: refused'; }; "
        "document.onclick = () => { try { const p = document.body.requestPointerLock(); if (p) p.catch(() => {}); "
        "} catch (e) {} }; 0");
    // WebKit itself refuses a page that does not have the focus, which a click gives it; a click
    // another window took is lost.
    auto clicked = std::chrono::steady_clock::time_point();
    ASSERT_TRUE(spinUntil(
        [&] {
            if (permissionRequests.count() > 0 && title().starts_with("pointer lock: ")) return true;
            // Clicking stops once the first request has arrived, so the permission count stays at
            // one.
            if (permissionRequests.count() == 0 &&
                std::chrono::steady_clock::now() - clicked > std::chrono::seconds(1)) {
                clickAt(view->webView(), 20, 20);
                clicked = std::chrono::steady_clock::now();
            }
            return false;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(title(), "pointer lock: refused");
    EXPECT_EQ(evaluate("String(document.pointerLockElement)"), "null");
    EXPECT_EQ(permissionRequests.count(), 1);

    // A geolocation request is the second permission request, and it is denied.
    evaluate(
        "navigator.geolocation.getCurrentPosition(() => { document.title = 'geolocation: granted'; }, "
        "e => { document.title = 'geolocation: ' + (e.code == e.PERMISSION_DENIED ? 'denied' : e.message); }); 0");
    EXPECT_TRUE(waitForTitle("geolocation: denied")) << title();
    EXPECT_EQ(permissionRequests.count(), 2);
}

TEST_F(WebWorkbenchViewGuiTests, WithoutItsRuleNoFrameReachesThePreviewGateway) {
    // A folder nobody can make: the rule cannot be compiled.
    std::ofstream(folders / "file") << "not a folder";
    // The parent of the rule folder is a file, so the folder cannot be made.
    ruleFolder = folders / "file" / "rules";
    HostileRuntime gateway;
    const std::string preview = "http://abcdefghij012345.localhost:" + std::to_string(gateway.port());
    HostileRuntime runtime("attachment.txt", preview + "/");
    // Standard error is captured from here on, so that the report of the failed rule can be
    // counted at the end.
    testing::internal::CaptureStderr();
    show(runtime.url(), std::nullopt, static_cast<std::uint16_t>(gateway.port()));
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    const std::string home = pageURI();
    // Records the navigation decisions from here on, after the Workbench has loaded.
    NavigationDecisions decisions;

    struct Case {
        const char* name;
        std::string script;
        std::string asked;
    };
    // In each case WebKit is asked about the preview address, but no request reaches the gateway
    // and the Workbench stays.
    const std::vector<Case> cases{
        {"main frame", "location.href = '" + preview + "/main'; 0", preview + "/main"},
        {"preview frame",
         "{ const f = document.createElement('iframe'); f.src = '" + preview + "/frame'; document.body.append(f); } 0",
         preview + "/frame"},
        {"a preview frame's top.location",
         "{ const f = document.createElement('iframe'); f.src = '" + preview + "/top'; document.body.append(f); } 0",
         preview + "/top"},
    };
    for (const auto& [name, script, asked] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(evaluate(script), "0");
        ASSERT_TRUE(spinUntil([&] { return decisions.asked(asked); }));
        // The request would follow the decision at once.
        EXPECT_FALSE(spinUntil([&] { return gateway.requests(asked.substr(preview.size())) > 0; },
                               std::chrono::milliseconds(1500)));
        EXPECT_EQ(pageURI(), home);
        EXPECT_EQ(title(), "Workbench");
    }
    EXPECT_EQ(gateway.requests("/main"), 0);

    // A first load that the runtime redirects to the gateway fails without reaching it.
    view->update(runtime.url("/redirect"), std::nullopt, static_cast<std::uint16_t>(gateway.port()));
    ASSERT_TRUE(spinUntil([&] { return !failures.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(failures[0], WebWorkbenchView::loadFailure());
    EXPECT_EQ(gateway.requests("/"), 0);
    EXPECT_FALSE(view->mainFramePreviewRuleInPlace());

    // Said once, however often the rule fails.
    view->update(runtime.url("/redirect"), std::nullopt, static_cast<std::uint16_t>(gateway.port() + 1));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string report = "could not be compiled";
    const auto first = said.find(report);
    ASSERT_NE(first, std::string::npos) << said;
    // The report appears once in everything captured: no second match after the first one.
    EXPECT_EQ(said.find(report, first + 1), std::string::npos) << said;
}

TEST_F(WebWorkbenchViewGuiTests, TheRuleIsCompiledInAPrivateFolderThatGoesWithIt) {
    HostileRuntime gateway;
    HostileRuntime runtime;
    show(runtime.url(), std::nullopt, static_cast<std::uint16_t>(gateway.port()));
    ASSERT_TRUE(spinUntil([&] { return view->mainFramePreviewRuleInPlace(); }, std::chrono::seconds(30)));
    // The folder the view was given is made for its owner only.
    EXPECT_EQ(std::filesystem::status(ruleFolder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The folder ends up empty: the folder that the view compiled its rule in is removed once the
    // compilation has ended.
    EXPECT_TRUE(spinUntil([&] { return std::filesystem::is_empty(ruleFolder); }));
}

}  // namespace
