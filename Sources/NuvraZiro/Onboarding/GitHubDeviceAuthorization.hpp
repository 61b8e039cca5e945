#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Support/DescribedError.hpp"
#include "Support/HTTPClient.hpp"
#include "Support/URL.hpp"

namespace nz {

// Obtains a GitHub access token through GitHub's OAuth device flow (RFC 8628) for the app's
// OAuth client, and renews one with its refresh token. Stores nothing; its operations do not
// change it and may run concurrently. Blocking: never call on the GTK main thread.
class GitHubDeviceAuthorization {
public:
    using Clock = std::chrono::system_clock;
    // One HTTP exchange; throws (HTTPError or anything else) when no response arrives.
    using Transport = std::function<HTTPResponse(const HTTPRequest&, std::stop_token)>;
    using Now = std::function<Clock::time_point()>;

    // One started device flow.
    struct Verification {
        std::string userZiro;         // the code the user types in
        URL verificationURL;          // where the user types it (always https)
        std::string deviceZiro;       // secret; sent back by every poll
        double interval = 5;          // seconds between polls, at least 1
        Clock::time_point expiresAt;  // no poll from then on

        bool operator==(const Verification&) const = default;
    };

    struct Grant {
        std::string accessToken;                  // never empty
        std::optional<std::string> refreshToken;  // never empty when present
        std::optional<Clock::time_point> expiresAt;

        bool expires() const { return expiresAt.has_value(); }
        bool operator==(const Grant&) const = default;
    };

    // What a poll that did not fail found. Without a grant the caller waits and polls again.
    struct PollResult {
        std::optional<Grant> grant;
        // GitHub answered "slow_down": RFC 8628 section 3.5 asks the caller to add
        // slowDownIntervalIncrease to the interval for this and every later poll.
        bool slowDown = false;

        bool operator==(const PollResult&) const = default;
    };
    static constexpr double slowDownIntervalIncrease = 5;

    class Failure : public DescribedError {
    public:
        enum class Case { notConfigured, declined, expired, unreachable, malformedResponse };

        explicit Failure(Case errorCase) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        // The case's name; the caller decides what to show.
        std::string description() const override;
        bool operator==(const Failure& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    // GitHub's web host (host and optional port); both addresses are https on it.
    static constexpr std::string_view defaultWebHost = "github.com";

    // Throws std::invalid_argument when webHost does not make a valid address.
    GitHubDeviceAuthorization(std::string clientID, Transport transport, Now now,
                              std::string_view webHost = defaultWebHost);
    // The default transport (httpClientTransport with defaultHTTPClientOptions) and the system clock.
    explicit GitHubDeviceAuthorization(std::string clientID);

    // HTTPS only; GitHub's answers are small, so a larger body is refused.
    static HTTPClientOptions defaultHTTPClientOptions();
    static Transport httpClientTransport(HTTPClientOptions options);

    const std::string& clientID() const { return clientID_; }

    // A request text that is not valid UTF-8 (client id, code, token) throws
    // nlohmann::json::type_error instead of a Failure.

    // Starts a device flow. Throws Failure.
    Verification requestVerification(std::stop_token stop = {}) const;
    // One poll; never waits by itself. Throws Failure.
    PollResult pollForToken(const Verification& verification, std::stop_token stop = {}) const;
    // Renews an access token; the grant always carries a refresh token. Throws Failure.
    Grant refresh(const std::string& refreshToken, std::stop_token stop = {}) const;

private:
    nlohmann::json post(const URL& url, const std::map<std::string, std::string>& body, std::stop_token stop) const;
    std::optional<Grant> grantFrom(const nlohmann::json& answer) const;

    std::string clientID_;
    Transport transport_;
    Now now_;
    URL deviceZiroURL_;
    URL accessTokenURL_;
};

}  // namespace nz

template <>
struct std::hash<nz::GitHubDeviceAuthorization::Failure> {
    std::size_t operator()(const nz::GitHubDeviceAuthorization::Failure& failure) const noexcept {
        return std::hash<int>{}(static_cast<int>(failure.errorCase()));
    }
};
