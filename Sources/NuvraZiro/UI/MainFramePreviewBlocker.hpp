#pragma once

#include <cstdint>
#include <memory>
#include <optional>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace nz {

// Keeps the main frame off the preview gateway before any request is made. WebKitGTK's
// navigation decisions do not say which frame navigates, so a preview address, which sub-frames
// may show, can only be told apart at its response; a content rule limited to the top frame
// blocks such a load in the web process instead, before it is sent. The rule is compiled in the
// background: until it is in place, the response decision still refuses the page.
class MainFramePreviewBlocker {
public:
    static constexpr const char* ruleIdentifier = "main-frame-preview";

    explicit MainFramePreviewBlocker(WebKitUserContentManager* manager);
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
    };

private:
    WebKitUserContentManager* manager_;
    std::optional<std::uint16_t> port_;
    bool following_ = false;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nz
