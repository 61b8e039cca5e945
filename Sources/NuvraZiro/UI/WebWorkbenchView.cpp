#include "UI/WebWorkbenchView.hpp"

#include <glibmm/main.h>
#include <webkit/webkit.h>

namespace nz {

namespace {

std::optional<URL> urlOf(const char* text) {
    if (!text) return std::nullopt;
    return URL::parse(text);
}

// One page message's reply, kept until the request's callback answers.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void returnValue(const std::optional<std::string>& value) {
        if (answered_) return;
        answered_ = true;
        JSCValue* reply = value ? jsc_value_new_string(context_, value->c_str()) : jsc_value_new_null(context_);
        webkit_script_message_reply_return_value(reply_, reply);
        g_object_unref(reply);
    }
    void returnError(const char* message) {
        if (answered_) return;
        answered_ = true;
        webkit_script_message_reply_return_error_message(reply_, message);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool answered_ = false;
};

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer coordinator) {
    return static_cast<WebWorkbenchView::Coordinator*>(coordinator)->decidePolicy(decision, type);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer coordinator) {
    auto* self = static_cast<WebWorkbenchView::Coordinator*>(coordinator);
    if (event == WEBKIT_LOAD_STARTED) self->loadStarted();
    if (event == WEBKIT_LOAD_FINISHED) self->loadFinished();
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingURI, GError* error, gpointer coordinator) {
    static_cast<WebWorkbenchView::Coordinator*>(coordinator)->loadFailed(failingURI, error);
    // Our error screen replaces WebKit's own error page.
    return TRUE;
}

// Nothing the page sends is saved to disk: a download that starts anyway (an <a download> link)
// is cancelled before it has a destination.
void onDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// WebKit's own dialogs stay closed: a credential challenge is cancelled, a file input chooses
// nothing, a print request prints nothing.
gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
    webkit_authentication_request_cancel(request);
    return TRUE;
}

gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
}

gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

// A colour input chooses nothing, as a file input does.
gboolean onRunColorChooser(WebKitWebView*, WebKitColorChooserRequest* request, gpointer) {
    webkit_color_chooser_request_cancel(request);
    return TRUE;
}

// WebKit grants some requests (pointer lock) when nobody answers: every kind is denied, kinds
// added later too.
gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// Fullscreen is off in the settings; should a request arrive anyway, the window stays as it is
// (a page in fullscreen could pass itself off as anything on the desktop).
gboolean onEnterFullscreen(WebKitWebView*, gpointer) { return TRUE; }

// A script dialog shows nothing and reads as dismissed: confirm() is false, prompt() is null.
// Leaving the page is always confirmed, so the page cannot hold on to the view.
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    }
    return TRUE;
}

// What WebKit would save instead of showing: a type it cannot display, or an attachment.
bool isDownload(WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (!headers) return false;
    char* disposition = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
    const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

// The action member exactly, NUL characters included; nothing when it is not a string.
std::optional<std::string> actionOf(JSCValue* body) {
    if (!jsc_value_is_object(body) || jsc_value_is_array(body) || jsc_value_is_function(body)) return std::nullopt;
    JSCValue* member = jsc_value_object_get_property(body, "action");
    if (!member) return std::nullopt;
    std::optional<std::string> action;
    if (jsc_value_is_string(member)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(member);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        action = std::string(data ? data : "", size);
        g_bytes_unref(bytes);
    }
    g_object_unref(member);
    return action;
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply,
                         gpointer coordinator) {
    static_cast<WebWorkbenchView::Coordinator*>(coordinator)->receive(body, reply);
    return TRUE;
}

}  // namespace

RuntimeFailure WebWorkbenchView::loadFailure() {
    return RuntimeFailure{"Workbenchを表示できません", "ローカルのWorkbenchに接続できませんでした。",
                          "Runtimeの準備を確認して、もう一度試してください。", std::nullopt};
}

WebWorkbenchView::WebWorkbenchView(URL url, std::optional<RuntimeAuthorization> authorization,
                                   std::optional<std::uint16_t> previewGatewayPort, std::function<void()> onReady,
                                   std::function<void(RuntimeFailure)> onFailure, PageRequest onChooseWorkspace,
                                   PageRequest onConnectGitHub, URIOpener openExternal, std::string signInHost,
                                   std::chrono::milliseconds loadTimeout, std::filesystem::path ruleFolder)
    : loadTimeout_(loadTimeout),
      coordinator_(std::make_unique<Coordinator>(
          WorkbenchNavigationPolicy::make(url, previewGatewayPort), std::move(onReady), std::move(onFailure),
          std::move(onChooseWorkspace), std::move(onConnectGitHub), std::move(openExternal), std::move(signInHost),
          [this] { return previewBlocker_ && previewBlocker_->ruleInPlace(); })) {
    // Cookies, storage and cache last only as long as the view.
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    WebKitUserContentManager* contentManager = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    webkit_user_content_manager_register_script_message_handler_with_reply(contentManager, messageHandlerName, nullptr);
    webView_ = WEBKIT_WEB_VIEW(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, "user-content-manager",
                                       contentManager, "settings", settings, nullptr)));
    previewBlocker_ = std::make_unique<MainFramePreviewBlocker>(contentManager, std::move(ruleFolder));
    g_object_unref(settings);
    g_object_unref(contentManager);
    g_object_unref(session);

    Coordinator* coordinator = coordinator_.get();
    g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), coordinator);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), coordinator);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), coordinator);
    g_signal_connect(webView_, "authenticate", G_CALLBACK(onAuthenticate), coordinator);
    g_signal_connect(webView_, "run-file-chooser", G_CALLBACK(onRunFileChooser), coordinator);
    g_signal_connect(webView_, "script-dialog", G_CALLBACK(onScriptDialog), coordinator);
    g_signal_connect(webView_, "print", G_CALLBACK(onPrint), coordinator);
    g_signal_connect(webView_, "run-color-chooser", G_CALLBACK(onRunColorChooser), coordinator);
    g_signal_connect(webView_, "permission-request", G_CALLBACK(onPermissionRequest), coordinator);
    g_signal_connect(webView_, "enter-fullscreen", G_CALLBACK(onEnterFullscreen), coordinator);
    g_signal_connect(webkit_web_view_get_network_session(webView_), "download-started", G_CALLBACK(onDownloadStarted),
                     coordinator);
    g_signal_connect(webkit_web_view_get_user_content_manager(webView_),
                     (std::string("script-message-with-reply-received::") + messageHandlerName).c_str(),
                     G_CALLBACK(onScriptMessage), coordinator);

    GtkWidget* widget = GTK_WIDGET(webView_);
    gtk_widget_set_hexpand(widget, TRUE);
    gtk_widget_set_vexpand(widget, TRUE);
    gtk_box_append(gobj(), widget);
    set_hexpand(true);
    set_vexpand(true);

    update(std::move(url), std::move(authorization), previewGatewayPort);
}

WebWorkbenchView::~WebWorkbenchView() {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_network_session(webView_), coordinator_.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(webView_), coordinator_.get());
    g_signal_handlers_disconnect_by_data(webView_, coordinator_.get());
    g_object_unref(webView_);
}

void WebWorkbenchView::update(URL url, std::optional<RuntimeAuthorization> authorization,
                              std::optional<std::uint16_t> previewGatewayPort) {
    authorization_ = std::move(authorization);
    coordinator_->navigationPolicy = WorkbenchNavigationPolicy::make(url, previewGatewayPort);
    previewBlocker_->follow(coordinator_->navigationPolicy ? previewGatewayPort : std::nullopt);
    if (coordinator_->loadedURL == url) return;
    coordinator_->loadedURL = url;
    WebKitURIRequest* request = webkit_uri_request_new(url.absoluteString().c_str());
    // Only this request carries the token; the page's later requests get nothing from us.
    if (authorization_) {
        if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
            soup_message_headers_append(headers, "Authorization", ("Bearer " + authorization_->token()).c_str());
        }
    }
    webkit_web_view_load_request(webView_, request);
    g_object_unref(request);
    coordinator_->loadRequested(webView_, loadTimeout_);
}

WebWorkbenchView::Coordinator::Coordinator(std::optional<WorkbenchNavigationPolicy> navigationPolicy,
                                           std::function<void()> onReady, std::function<void(RuntimeFailure)> onFailure,
                                           PageRequest onChooseWorkspace, PageRequest onConnectGitHub,
                                           URIOpener openExternal, std::string signInHost,
                                           std::function<bool()> previewRuleInPlace)
    : navigationPolicy(std::move(navigationPolicy)),
      onReady_(std::move(onReady)),
      onFailure_(std::move(onFailure)),
      onChooseWorkspace_(std::move(onChooseWorkspace)),
      onConnectGitHub_(std::move(onConnectGitHub)),
      openExternal_(std::move(openExternal)),
      signInHost_(std::move(signInHost)),
      previewRuleInPlace_(std::move(previewRuleInPlace)) {}

WebWorkbenchView::Coordinator::~Coordinator() { loadTimer_.disconnect(); }

bool WebWorkbenchView::Coordinator::decideResponse(WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const bool mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(response);
    bool refused = isDownload(response);
    if (!refused && mainFrame) {
        // WebKitGTK tells navigation actions of the main frame and of sub-frames apart only at
        // their response: a preview address may be asked for in any frame but shown only below
        // the main frame.
        const auto target = urlOf(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
        refused = !navigationPolicy || !navigationPolicy->allows(target, true);
    }
    if (refused) {
        if (mainFrame) refusedMainFrameResponse_ = true;
        webkit_policy_decision_ignore(decision);
    } else {
        webkit_policy_decision_use(decision);
    }
    return true;
}

bool WebWorkbenchView::Coordinator::decidePolicy(WebKitPolicyDecision* decision, int decisionType) {
    if (decisionType == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decideResponse(decision);

    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const auto target = urlOf(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    const bool opensNewWindow = decisionType == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

    if (WorkbenchExternalNavigationPolicy::allowsCodexDeviceAuthorization(target, opensNewWindow, signInHost_)) {
        openExternal_(*target);
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (!navigationPolicy) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    // Without the rule nothing keeps the main frame off the gateway before its request is sent
    // (a link, a redirect, a preview's top.location): until the rule is in place no frame goes
    // there, so a rule that cannot be compiled costs the previews, not the isolation.
    if (navigationPolicy->reachesPreviewGateway(target) && !previewRuleInPlace_()) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    // A new window has no frame of its own: it counts as the main frame.
    const bool allowed = opensNewWindow
                             ? navigationPolicy->allows(target, true)
                             : navigationPolicy->allows(target, true) || navigationPolicy->allows(target, false);
    if (allowed) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return true;
}

void WebWorkbenchView::Coordinator::loadRequested(WebKitWebView* webView, std::chrono::milliseconds timeout) {
    // Another address is a Workbench of its own: until it has loaded, refusing it is failing it.
    pageShown_ = false;
    loadTimer_.disconnect();
    loadTimer_ = Glib::signal_timeout().connect(
        [this, webView] {
            // The stop is reported as a cancelled load, which fails nothing by itself.
            webkit_web_view_stop_loading(webView);
            fail();
            return false;
        },
        static_cast<unsigned>(timeout.count()));
}

void WebWorkbenchView::Coordinator::fail() {
    loadTimer_.disconnect();
    onFailure_(loadFailure());
}

void WebWorkbenchView::Coordinator::loadStarted() {
    loadFailed_ = false;
    refusedMainFrameResponse_ = false;
}

void WebWorkbenchView::Coordinator::loadFinished() {
    // WebKitGTK also finishes a failed load; only a load that worked is ready.
    if (loadFailed_) return;
    pageShown_ = true;
    loadTimer_.disconnect();
    onReady_();
}

void WebWorkbenchView::Coordinator::loadFailed(const char* failingURI, const GError* error) {
    loadFailed_ = true;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return;
    // Once the Workbench is shown, a main-frame load it refused (a refused response, or an
    // address the main frame may not show, such as a preview whose gateway failed to answer)
    // leaves it in place. Before that, the Workbench could not be loaded.
    if (pageShown_) {
        if (refusedMainFrameResponse_ &&
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            return;
        }
        if (!navigationPolicy || !navigationPolicy->allows(urlOf(failingURI), true)) return;
    }
    fail();
}

void WebWorkbenchView::Coordinator::receive(JSCValue* body, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(body));
    const auto action = actionOf(body);
    const PageRequest* request = nullptr;
    if (action == "choose") request = &onChooseWorkspace_;
    if (action == "connect-github") request = &onConnectGitHub_;
    if (!request) {
        pending->returnError(unsupportedRequestError);
        return;
    }
    (*request)([pending](std::optional<std::string> value) { pending->returnValue(value); });
}

}  // namespace nz
