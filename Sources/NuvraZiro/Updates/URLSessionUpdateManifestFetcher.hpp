#pragma once

#include <chrono>

#include "Support/HTTPClient.hpp"
#include "Updates/UpdateManifestFetching.hpp"

namespace nz {

// Fetches the envelope with one GET over https only (redirects included), with a hard byte
// limit that also refuses a larger declared length before the body arrives. Thread-safe.
class URLSessionUpdateManifestFetcher final : public UpdateManifestFetching {
public:
    static constexpr std::chrono::milliseconds requestTimeout{15'000};

    explicit URLSessionUpdateManifestFetcher(HTTPClient session = HTTPClient(),
                                             std::chrono::milliseconds timeout = requestTimeout)
        : session_(std::move(session)), timeout_(timeout) {}

    // ManualUpdateError: invalidResponse for a limit below 1, a status other than 200, an
    // address or redirect that is not https, or an empty body; manifestTooLarge for a declared
    // or actual body over the limit; networkFailure for transport errors, timeouts and a stop.
    std::vector<std::uint8_t> fetchManifest(const URL& url, std::int64_t maximumByteCount,
                                            std::stop_token stop) override;

    const HTTPClient& session() const { return session_; }

private:
    HTTPClient session_;
    std::chrono::milliseconds timeout_;
};

}  // namespace nz
