#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtkmm/box.h>

#include "AppRuntimeState.hpp"
#include "Runtime/RuntimeAuthorization.hpp"
#include "Support/URL.hpp"
#include "UI/URIOpener.hpp"
#include "UI/WorkbenchExternalNavigationPolicy.hpp"
#include "UI/WorkbenchNavigationPolicy.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

namespace nz {

// The Workbench page of the runtime in a WebKitGTK view: loads it once with the launch's bearer
// token, keeps navigation on the runtime's address, sends the sign-in page to the browser, and
// answers the page's requests on the "nuvraZiroWorkspace" message handler.
class WebWorkbenchView : public Gtk::Box {
public:
    // Answers one page request, once, on the main thread; nothing becomes null for the page.
    using Reply = std::function<void(std::optional<std::string>)>;
    using PageRequest = std::function<void(Reply)>;

    static constexpr const char* messageHandlerName = "nuvraZiroWorkspace";
    static constexpr const char* unsupportedRequestError = "unsupported workspace request";

    WebWorkbenchView(URL url, std::optional<RuntimeAuthorization> authorization,
                     std::optional<std::uint16_t> previewGatewayPort, std::function<void()> onReady,
                     std::function<void(RuntimeFailure)> onFailure, PageRequest onChooseWorkspace,
                     PageRequest onConnectGitHub, URIOpener openExternal = systemURIOpener(),
                     std::string signInHost = std::string(WorkbenchExternalNavigationPolicy::defaultSignInHost));
    ~WebWorkbenchView() override;

    // New inputs: the policy follows them; the page is loaded again only for another address.
    void update(URL url, std::optional<RuntimeAuthorization> authorization,
                std::optional<std::uint16_t> previewGatewayPort);

    WebKitWebView* webView() const { return webView_; }

    // What a page that cannot be loaded shows.
    static RuntimeFailure loadFailure();

    // Decides the web view's navigations and answers the page's messages.
    class Coordinator {
    public:
        Coordinator(std::optional<WorkbenchNavigationPolicy> navigationPolicy, std::function<void()> onReady,
                    std::function<void(RuntimeFailure)> onFailure, PageRequest onChooseWorkspace,
                    PageRequest onConnectGitHub, URIOpener openExternal, std::string signInHost);
        Coordinator(const Coordinator&) = delete;
        Coordinator& operator=(const Coordinator&) = delete;

        std::optional<URL> loadedURL;
        std::optional<WorkbenchNavigationPolicy> navigationPolicy;

        // Returns true when it took the decision, false to leave it to WebKit.
        bool decidePolicy(WebKitPolicyDecision* decision, int decisionType);
        void loadStarted();
        void loadFinished();
        void loadFailed(const GError* error);
        void receive(JSCValue* body, WebKitScriptMessageReply* reply);

    private:
        std::function<void()> onReady_;
        std::function<void(RuntimeFailure)> onFailure_;
        PageRequest onChooseWorkspace_;
        PageRequest onConnectGitHub_;
        URIOpener openExternal_;
        std::string signInHost_;
        bool loadFailed_ = false;
        bool refusedMainFrameResponse_ = false;
    };

private:
    std::optional<RuntimeAuthorization> authorization_;
    std::unique_ptr<Coordinator> coordinator_;
    WebKitWebView* webView_ = nullptr;
};

}  // namespace nz
