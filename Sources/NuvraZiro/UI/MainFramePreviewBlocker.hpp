#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace nz {

// Keeps the main frame off the preview gateway before any request is made. WebKitGTK's
// navigation decisions do not say which frame navigates, so a preview address, which sub-frames
// may show, can only be told apart at its response; a content rule limited to the top frame
// blocks such a load in the web process instead, before it is sent. The rule is compiled in the
// background, in a private folder below ruleFolder; until it is in place (and for good when it
// cannot be compiled, which is reported once on standard error) the view keeps every frame off
// the gateway.
class MainFramePreviewBlocker {
public:
    static constexpr const char* ruleIdentifier = "main-frame-preview";

    MainFramePreviewBlocker(WebKitUserContentManager* manager, std::filesystem::path ruleFolder);
    ~MainFramePreviewBlocker();
    MainFramePreviewBlocker(const MainFramePreviewBlocker&) = delete;
    MainFramePreviewBlocker& operator=(const MainFramePreviewBlocker&) = delete;

    // Blocks main-frame documents on this port from now on; nothing for no port.
    void follow(std::optional<std::uint16_t> previewGatewayPort);
    // Whether the rule for the port last followed is compiled and in place.
    bool ruleInPlace() const { return state_->inPlace; }

    struct State {
        // Counts the rules asked for: a compilation that finishes after a newer request is dropped.
        unsigned generation = 0;
        bool inPlace = false;
        bool reportedMissing = false;
    };

private:
    WebKitUserContentManager* manager_;
    std::filesystem::path ruleFolder_;
    std::optional<std::uint16_t> port_;
    bool following_ = false;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nz
