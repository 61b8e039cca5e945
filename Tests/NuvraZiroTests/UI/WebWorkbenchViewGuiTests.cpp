#include "UI/WebWorkbenchView.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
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
#include "LoopbackSockets.hpp"
#include "Support/Subprocess.hpp"

namespace {

using nz::RuntimeAuthorization;
using nz::RuntimeFailure;
using nz::URL;
using nz::WebWorkbenchView;
using namespace nz::test;

// The stand-in runtime on a loopback port, holding the given token.
class RunningFakeRuntime {
public:
    explicit RunningFakeRuntime(const RuntimeAuthorization& authorization) : port_(freeLoopbackPort()) {
        nz::Subprocess::Options options;
        options.executablePath = fakeRuntimePath().string();
        options.environment = {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(port_)}};
        options.standardInput = nz::Subprocess::StandardInput::pipe;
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
    ~RunningFakeRuntime() {
        process_->terminate();
        process_->waitUntilExit(std::chrono::seconds(5));
    }
    URL url(const std::string& path = "/") const {
        return *URL::parse("http://127.0.0.1:" + std::to_string(port_) + path);
    }
    int port() const { return port_; }

private:
    int port_;
    std::mutex mutex_;
    std::string output_;
    std::shared_ptr<nz::Subprocess> process_;
};

class WebWorkbenchViewGuiTests : public ::testing::Test {
protected:
    void SetUp() override { initializeGtk(); }
    void TearDown() override {
        if (window) window->destroy();
        spinFor(std::chrono::milliseconds(20));
    }

    WebWorkbenchView& show(URL url, std::optional<RuntimeAuthorization> authorization,
                           std::optional<std::uint16_t> previewPort = std::nullopt) {
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(900, 600);
        view = Gtk::make_managed<WebWorkbenchView>(
            std::move(url), std::move(authorization), previewPort, [this] { ++readyCalls; },
            [this](RuntimeFailure failure) { failures.push_back(std::move(failure)); },
            [this](WebWorkbenchView::Reply reply) { chooseReplies.push_back(std::move(reply)); },
            [this](WebWorkbenchView::Reply reply) { connectReplies.push_back(std::move(reply)); },
            [this](const URL& opened) { openedExternally.push_back(opened); });
        window->set_child(*view);
        window->present();
        return *view;
    }

    // Runs a script in the page and returns its result as text.
    std::string evaluate(const std::string& script) {
        struct Result {
            bool done = false;
            std::string text;
        } result;
        webkit_web_view_evaluate_javascript(
            view->webView(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* asyncResult, gpointer data) {
                auto* result = static_cast<Result*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), asyncResult, &error);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    result->text = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    result->text = std::string("<script error: ") + error->message + ">";
                    g_error_free(error);
                }
                result->done = true;
            },
            &result);
        EXPECT_TRUE(spinUntil([&] { return result.done; }));
        return result.text;
    }

    // Posts a raw message body to the bridge and returns "value: <JSON>" or "error: <text>".
    std::string post(const std::string& body) {
        evaluate("window.nzRaw = 'pending'; window.webkit.messageHandlers.nuvraZiroWorkspace.postMessage(" + body +
                 ").then(r => { window.nzRaw = 'value: ' + JSON.stringify(r); }, e => { window.nzRaw = 'error: ' + e.message; }); 0");
        std::string answer;
        EXPECT_TRUE(spinUntil([&] { return (answer = evaluate("window.nzRaw")) != "pending"; })) << body;
        return answer;
    }

    std::string title() {
        const char* text = webkit_web_view_get_title(view->webView());
        return text ? text : "";
    }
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
};

TEST_F(WebWorkbenchViewGuiTests, LoadsThePageWithTheTokenOnceAndAnswersItsRequests) {
    const auto authorization = RuntimeAuthorization::secureRandom();
    RunningFakeRuntime runtime(authorization);
    show(runtime.url(), authorization);
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    // The server saw the bearer token on the first request.
    EXPECT_EQ(evaluate("document.getElementById('authorization').textContent"), "authorized");
    saveWebScreenshot(view->webView(), "workbench");

    evaluate("document.getElementById('choose').click(); 0");
    ASSERT_TRUE(spinUntil([&] { return chooseReplies.size() == 1; }));
    chooseReplies[0]("/home/user/Projects/app");
    EXPECT_TRUE(waitForTitle("choose: /home/user/Projects/app"));

    evaluate("document.getElementById('connect-github').click(); 0");
    ASSERT_TRUE(spinUntil([&] { return connectReplies.size() == 1; }));
    connectReplies[0](std::nullopt);
    EXPECT_TRUE(waitForTitle("connect-github: null"));

    evaluate("document.getElementById('unknown').click(); 0");
    EXPECT_TRUE(waitForTitle("unknown-action: error: unsupported workspace request"));

    // Two requests waiting at once each get their own reply, in the order they are answered.
    evaluate("document.getElementById('choose').click(); document.getElementById('connect-github').click(); 0");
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
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 2; }));
    EXPECT_EQ(pageURI(), runtime.url("/?again").absoluteString());
    EXPECT_EQ(evaluate("document.getElementById('authorization').textContent"), "unauthorized");
}

TEST_F(WebWorkbenchViewGuiTests, MalformedRequestsGetTheErrorText) {
    const auto authorization = RuntimeAuthorization::secureRandom();
    RunningFakeRuntime runtime(authorization);
    show(runtime.url(), authorization);
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }, std::chrono::seconds(30)));
    for (const char* body : {"'choose'", "{}", "{action: 'Choose'}", "{action: 5}", "['choose']", "null",
                             "{kind: 'choose'}"}) {
        EXPECT_EQ(post(body), "error: unsupported workspace request") << body;
    }
    EXPECT_TRUE(chooseReplies.empty());
    // Members other than "action" are ignored.
    evaluate("window.webkit.messageHandlers.nuvraZiroWorkspace.postMessage({action: 'choose', extra: [1]}).then(r => { document.title = 'raw: ' + r; }); 0");
    ASSERT_TRUE(spinUntil([&] { return chooseReplies.size() == 1; }));
    chooseReplies[0]("/srv");
    EXPECT_TRUE(waitForTitle("raw: /srv"));
}

TEST_F(WebWorkbenchViewGuiTests, NavigationStaysOnTheRuntimeAndTheSignInPageGoesToTheBrowser) {
    const auto authorization = RuntimeAuthorization::secureRandom();
    RunningFakeRuntime runtime(authorization);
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
        ASSERT_EQ(evaluate("{ const a = document.getElementById('" + link + "'); a.href = '" + href +
                           "'; a.click(); } 0"),
                  "0");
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

    view->update(runtime.url(), RuntimeAuthorization::secureRandom(), std::nullopt);
    spinFor(std::chrono::milliseconds(400));
    EXPECT_EQ(readyCalls, 1);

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
    view->update(*URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"), std::nullopt,
                 std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return !failures.empty(); }, std::chrono::seconds(30)));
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

}  // namespace
