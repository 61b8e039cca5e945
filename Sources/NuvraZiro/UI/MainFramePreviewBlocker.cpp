#include "UI/MainFramePreviewBlocker.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <webkit/webkit.h>

namespace nz {

namespace {

struct Compilation {
    WebKitUserContentManager* manager;
    std::weak_ptr<MainFramePreviewBlocker::State> state;
    unsigned asked;
    std::string directory;
};

// Any document on the gateway's port, whatever its host: the main frame may show none.
std::string ruleFor(std::uint16_t port) {
    return R"([{"trigger":{"url-filter":"^[a-z]+://[^/]*:)" + std::to_string(port) +
           R"(/","load-context":["top-frame"],"resource-type":["document"]},"action":{"type":"block"}}])";
}

void compiled(GObject* store, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Compilation> compilation(static_cast<Compilation*>(data));
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, nullptr);
    const auto state = compilation->state.lock();
    if (filter && state && state->generation == compilation->asked) {
        webkit_user_content_manager_add_filter(compilation->manager, filter);
        state->inPlace = true;
    }
    if (filter) webkit_user_content_filter_unref(filter);
    g_object_unref(store);
    g_object_unref(compilation->manager);
    // The filter keeps its compiled rule mapped: the store's files are not needed any more.
    std::error_code ignored;
    std::filesystem::remove_all(compilation->directory, ignored);
}

}  // namespace

MainFramePreviewBlocker::MainFramePreviewBlocker(WebKitUserContentManager* manager)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))) {}

MainFramePreviewBlocker::~MainFramePreviewBlocker() { g_object_unref(manager_); }

void MainFramePreviewBlocker::follow(std::optional<std::uint16_t> previewGatewayPort) {
    if (following_ && port_ == previewGatewayPort) return;
    following_ = true;
    port_ = previewGatewayPort;
    ++state_->generation;
    state_->inPlace = false;
    webkit_user_content_manager_remove_filter_by_id(manager_, ruleIdentifier);
    if (!port_) return;

    // The store compiles only into a folder: a private one, removed once the rule is compiled.
    char* directory = g_dir_make_tmp("nuvra-ziro-rules-XXXXXX", nullptr);
    if (!directory) return;
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(directory);
    const std::string rule = ruleFor(*port_);
    GBytes* source = g_bytes_new(rule.data(), rule.size());
    auto* compilation =
        new Compilation{WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager_)), state_, state_->generation, directory};
    webkit_user_content_filter_store_save(store, ruleIdentifier, source, nullptr, compiled, compilation);
    g_bytes_unref(source);
    g_free(directory);
}

}  // namespace nz
