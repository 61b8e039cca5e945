/*
 * Runs JavaScript in a WebKit view from a test and waits for the result by spinning until a
 * callback has run. evaluateInPage starts an asynchronous evaluation whose callback fills a result
 * on the caller's stack. postToBridge builds on it: it posts a message to the page's handler and
 * then polls a page variable until the returned promise settles.
 */
#include "WebPageScript.hpp"

#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include "GuiTestSupport.hpp"

namespace nz::test {

std::string evaluateInPage(WebKitWebView* webView, const std::string& script) {
    struct Result {
        bool done = false;
        std::string text;
    } result;
    // A length of -1 means the script is NUL-terminated, and the null world name runs it in the
    // page's main world.
    webkit_web_view_evaluate_javascript(
        webView, script.c_str(), -1, nullptr, nullptr, nullptr,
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
    EXPECT_TRUE(spinUntil([&] { return result.done; })) << script;
    return result.text;
}

std::string postToBridge(WebKitWebView* webView, const std::string& body) {
    // The trailing 0 makes the script's own value a number rather than the promise, so
    // evaluateInPage returns at once. nzRaw stays 'pending' until the promise settles.
    evaluateInPage(webView, "window.nzRaw = 'pending'; window.webkit.messageHandlers.nuvraZiroWorkspace.postMessage(" +
                                body +
                                ").then(r => { window.nzRaw = 'value: ' + JSON.stringify(r); }, e => { window.nzRaw = "
                                "'error: ' + e.message; }); 0");
    std::string answer;
    // Each check evaluates window.nzRaw again, so this waits until the settled text replaces
    // 'pending'.
    EXPECT_TRUE(spinUntil([&] { return (answer = evaluateInPage(webView, "window.nzRaw")) != "pending"; })) << body;
    return answer;
}

}  // namespace nz::test
