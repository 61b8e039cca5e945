#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtkmm/box.h>
#include <sigc++/connection.h>

#include "App/AppRuntimeState.hpp"
#include "Runtime/RuntimeAuthorization.hpp"
#include "Support/URL.hpp"
#include "UI/ContentRuleFolder.hpp"
#include "UI/MainFramePreviewBlocker.hpp"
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
// answers the page's requests on the "nuvraZiroWorkspace" message handler. The page gets nothing
// else from the application: no downloads, no dialogs, no file choosers, no credential prompts,
// no colour chooser, no fullscreen and no permission of any kind.
class WebWorkbenchView : public Gtk::Box {
public:
    // Answers one page request, once, on the main thread; nothing becomes null for the page.
    using Reply = std::function<void(std::optional<std::string>)>;
    using PageRequest = std::function<void(Reply)>;

    static constexpr const char* messageHandlerName = "nuvraZiroWorkspace";
    static constexpr const char* unsupportedRequestError = "unsupported workspace request";
    // How long a load of the Workbench address may take before the page counts as not loaded.
    static constexpr std::chrono::milliseconds defaultLoadTimeout = std::chrono::seconds(60);

    WebWorkbenchView(URL url, std::optional<RuntimeAuthorization> authorization,
                     std::optional<std::uint16_t> previewGatewayPort, std::function<void()> onReady,
                     std::function<void(RuntimeFailure)> onFailure, PageRequest onChooseWorkspace,
                     PageRequest onConnectGitHub, URIOpener openExternal = systemURIOpener(),
                     std::string signInHost = std::string(WorkbenchExternalNavigationPolicy::defaultSignInHost),
                     std::chrono::milliseconds loadTimeout = defaultLoadTimeout,
                     std::filesystem::path ruleFolder = ContentRuleFolder::systemParent());
    ~WebWorkbenchView() override;

    // New inputs: the policy follows them; the page is loaded again only for another address.
    void update(URL url, std::optional<RuntimeAuthorization> authorization,
                std::optional<std::uint16_t> previewGatewayPort);

    WebKitWebView* webView() const { return webView_; }
    // Whether the main frame is kept off the preview gateway before any request. The rule is
    // compiled in the background, in a private folder below ruleFolder; until it is in place no
    // frame may navigate to the gateway's port.
    bool mainFramePreviewRuleInPlace() const { return previewBlocker_->ruleInPlace(); }

    // What a page that cannot be loaded shows.
    static RuntimeFailure loadFailure();

    // Decides the web view's navigations and answers the page's messages.
    class Coordinator {
    public:
        Coordinator(std::optional<WorkbenchNavigationPolicy> navigationPolicy, std::function<void()> onReady,
                    std::function<void(RuntimeFailure)> onFailure, PageRequest onChooseWorkspace,
                    PageRequest onConnectGitHub, URIOpener openExternal, std::string signInHost,
                    std::function<bool()> previewRuleInPlace);
        ~Coordinator();
        Coordinator(const Coordinator&) = delete;
        Coordinator& operator=(const Coordinator&) = delete;

        std::optional<URL> loadedURL;
        std::optional<WorkbenchNavigationPolicy> navigationPolicy;

        // Returns true when it took the decision, false to leave it to WebKit.
        bool decidePolicy(WebKitPolicyDecision* decision, int decisionType);
        // A load of the Workbench address that fails when it has not finished within the timeout.
        void loadRequested(WebKitWebView* webView, std::chrono::milliseconds timeout);
        void loadStarted();
        void loadFinished();
        void loadFailed(const char* failingURI, const GError* error);
        void receive(JSCValue* body, WebKitScriptMessageReply* reply);

    private:
        bool decideResponse(WebKitPolicyDecision* decision);
        void fail();

        std::function<void()> onReady_;
        std::function<void(RuntimeFailure)> onFailure_;
        PageRequest onChooseWorkspace_;
        PageRequest onConnectGitHub_;
        URIOpener openExternal_;
        std::string signInHost_;
        std::function<bool()> previewRuleInPlace_;
        bool loadFailed_ = false;
        bool refusedMainFrameResponse_ = false;
        // Once the Workbench address has loaded, a refused main-frame load leaves the page in
        // place; before, it is the Workbench failing to load.
        bool pageShown_ = false;
        sigc::connection loadTimer_;
    };

private:
    std::chrono::milliseconds loadTimeout_;
    std::optional<RuntimeAuthorization> authorization_;
    std::unique_ptr<Coordinator> coordinator_;
    WebKitWebView* webView_ = nullptr;
    std::unique_ptr<MainFramePreviewBlocker> previewBlocker_;
};

}  // namespace nz
