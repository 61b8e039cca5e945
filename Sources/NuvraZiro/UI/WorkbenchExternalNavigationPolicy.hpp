#pragma once

#include <optional>
#include <string_view>

#include "Support/URL.hpp"

namespace nz {

// Recognises the one outside page the Workbench may open: the coding agent's device sign-in
// page, which goes to the user's browser instead of the web view.
struct WorkbenchExternalNavigationPolicy {
    // The coding agent's sign-in service.
    static constexpr std::string_view defaultSignInHost = "auth.openai.com";

    // A new-window navigation to "https://<sign-in host>[:443]/codex/device" (or ".../device/"),
    // without user or password; query and fragment are free.
    static bool allowsCodexDeviceAuthorization(const std::optional<URL>& url, bool opensNewWindow,
                                               std::string_view signInHost = defaultSignInHost);
};

}  // namespace nz
