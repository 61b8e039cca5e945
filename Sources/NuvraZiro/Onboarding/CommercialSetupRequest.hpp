#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "Runtime/CommercialDeliveryMode.hpp"
#include "Support/URL.hpp"

namespace nz {

// The setup form's submission. Every text form is the same fixed text, so a request that
// reaches a log gives away neither the folder nor the token.
struct CommercialSetupRequest {
    static constexpr const char* redactedDescription =
        "CommercialSetupRequest(workspace: <selected>, credentials: <redacted>)";

    // The chosen folder, not yet validated.
    URL workspaceURL;
    // Exactly as typed; the coordinator trims it.
    std::optional<std::string> githubToken;
    CommercialDeliveryMode deliveryMode = defaultCommercialDeliveryMode;
    bool updatesLocalMain = true;

    std::string description() const { return redactedDescription; }
    std::string debugDescription() const { return redactedDescription; }
};

std::ostream& operator<<(std::ostream& stream, const CommercialSetupRequest& request);
// GoogleTest's printer: the same redacted text.
void PrintTo(const CommercialSetupRequest& request, std::ostream* stream);

}  // namespace nz
