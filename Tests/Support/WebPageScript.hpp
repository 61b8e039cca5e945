#pragma once

#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace nz::test {

// Runs a script in the page's main frame and returns its result as text ("<script error: ...>"
// when it threw). Each script runs in the page's global scope: wrap declarations in a block.
std::string evaluateInPage(WebKitWebView* webView, const std::string& script);

// Posts a message body (a JavaScript expression) to the page bridge and returns the answer as
// "value: <JSON>" or "error: <text>".
std::string postToBridge(WebKitWebView* webView, const std::string& body);

}  // namespace nz::test
