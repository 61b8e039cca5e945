/*
 * Compiles a block rule for the preview gateway's port and installs it in the web view's content
 * manager when the compilation finishes. follow removes any installed rule and bumps the shared
 * generation on each change of port; the asynchronous callback installs its filter only if the
 * blocker's state still exists and no newer follow happened. Each compilation carries its own
 * manager reference and its own locked folder, all released in the callback.
 */
#include "UI/MainFramePreviewBlocker.hpp"

#include <iostream>
#include <string>

#include <webkit/webkit.h>

#include "UI/ContentRuleFolder.hpp"

namespace nz {

namespace {

// Everything the callback needs, owned by it: a manager reference, a weak state that does not keep
// the blocker's state alive, the generation it was asked for, and the folder.
struct Compilation {
    WebKitUserContentManager* manager;
    std::weak_ptr<MainFramePreviewBlocker::State> state;
    unsigned asked;
    ContentRuleFolder folder;
};

// Any document on the gateway's port, whatever its host: the main frame may show none.
std::string ruleFor(std::uint16_t port) {
    return R"([{"trigger":{"url-filter":"^[a-z]+://[^/]*:)" + std::to_string(port) +
           R"(/","load-context":["top-frame"],"resource-type":["document"]},"action":{"type":"block"}}])";
}

void reportMissing(MainFramePreviewBlocker::State& state, const std::string& reason) {
    // Reports once per blocker, however many compilations fail.
    if (state.reportedMissing) return;
    state.reportedMissing = true;
    std::cerr << "NuvraZiro: the rule that keeps previews out of the Workbench's main frame could not be compiled ("
              << reason << "); previews stay closed\n";
}

void compiled(GObject* store, GAsyncResult* result, gpointer data) {
    // The folder goes with the compilation: the filter keeps its compiled rule mapped.
    std::unique_ptr<Compilation> compilation(static_cast<Compilation*>(data));
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    const auto state = compilation->state.lock();
    // A stale compilation, or one whose blocker is gone, touches nothing but still frees its
    // resources below.
    if (state && state->generation == compilation->asked) {
        if (filter) {
            webkit_user_content_manager_add_filter(compilation->manager, filter);
            state->inPlace = true;
        } else {
            reportMissing(*state, error ? error->message : "no reason given");
        }
    }
    if (error) g_error_free(error);
    if (filter) webkit_user_content_filter_unref(filter);
    // Drops the store that follow created with webkit_user_content_filter_store_new.
    g_object_unref(store);
    g_object_unref(compilation->manager);
}

}  // namespace

MainFramePreviewBlocker::MainFramePreviewBlocker(WebKitUserContentManager* manager, std::filesystem::path ruleFolder)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))), ruleFolder_(std::move(ruleFolder)) {}

MainFramePreviewBlocker::~MainFramePreviewBlocker() { g_object_unref(manager_); }

void MainFramePreviewBlocker::follow(std::optional<std::uint16_t> previewGatewayPort) {
    // Repeating the current port does nothing; following_ makes the very first call take effect
    // even when it passes no port.
    if (following_ && port_ == previewGatewayPort) return;
    following_ = true;
    port_ = previewGatewayPort;
    // Bumping first voids any compilation still running, and inPlace stays false until the new one
    // finishes.
    ++state_->generation;
    state_->inPlace = false;
    webkit_user_content_manager_remove_filter_by_id(manager_, ruleIdentifier);
    if (!port_) return;

    // The store compiles only into a folder: a private one of the application's.
    auto folder = ContentRuleFolder::make(ruleFolder_);
    if (!folder) {
        reportMissing(*state_, "no private folder in " + ruleFolder_.string());
        return;
    }
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder->path().c_str());
    const std::string rule = ruleFor(*port_);
    GBytes* source = g_bytes_new(rule.data(), rule.size());
    auto* compilation = new Compilation{WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager_)), state_, state_->generation,
                                        std::move(*folder)};
    webkit_user_content_filter_store_save(store, ruleIdentifier, source, nullptr, compiled, compilation);
    g_bytes_unref(source);
}

}  // namespace nz
