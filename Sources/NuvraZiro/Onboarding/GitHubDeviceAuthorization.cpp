/*
 * Runs the device flow and token renewal as JSON POSTs to two https addresses fixed in the
 * constructor. requestVerification starts a flow, and pollForToken is repeated with its
 * Verification until a grant arrives or a Failure is thrown. refresh trades a refresh token for a
 * new grant. Every request goes through post, which turns transport, redirect and parse problems
 * into a Failure, and grantFrom reads the grant, timing its expiry with now_.
 */
#include "Onboarding/GitHubDeviceAuthorization.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>
#include <nlohmann/json.hpp>

#include "Support/Text.hpp"

namespace nz {

namespace {

using Clock = GitHubDeviceAuthorization::Clock;
using Failure = GitHubDeviceAuthorization::Failure;

// Fixed paths; addressOnHost insists that the parsed URL keeps them exactly.
constexpr std::string_view deviceCodePath = "/login/device/code";
constexpr std::string_view accessTokenPath = "/login/oauth/access_token";
constexpr std::string_view deviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// Used when a device-code answer lacks them: 5 s between polls, never below 1 s, and 900 s of
// lifetime.
constexpr double defaultInterval = 5;
constexpr double minimumInterval = 1;
constexpr double defaultLifetime = 900;
constexpr std::size_t maximumAnswerBytes = 1 << 20;

// Example: the host "example.com/a" parses to the path "/a/login/device/code", which differs from
// path, so invalid_argument is thrown. A user part, query or fragment is refused the same way; a
// port is not.
URL addressOnHost(std::string_view webHost, std::string_view path) {
    auto url = URL::parse("https://" + std::string(webHost) + std::string(path));
    // The host is a setting, but it must not be able to change the path or add anything else.
    if (!url || !url->host() || url->host()->empty() || url->user() || url->query() || url->fragment() ||
        url->percentEncodedPath() != path) {
        throw std::invalid_argument("GitHub web host is not a valid host: " + std::string(webHost));
    }
    return *url;
}

// A missing member or one of another type gives nothing; a number is not turned into text.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

// Empty counts as absent, so a Grant never holds an empty token.
std::optional<std::string> nonEmptyStringMember(const nlohmann::json& object, const char* key) {
    auto text = stringMember(object, key);
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<double> numberMember(const nlohmann::json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_number()) {
        return std::nullopt;
    }
    return member->get<double>();
}

// Saturates instead of overflowing the clock's range: a lifetime comes from the network.
Clock::time_point addingSeconds(Clock::time_point base, double seconds) {
    using Seconds = std::chrono::duration<double>;
    // Worked in floating-point seconds, so the sum cannot overflow. A base 100 s past the epoch
    // plus 900 gives 1000, well inside the limit, and the result is base plus 900 s; a lifetime of
    // 1e300 yields max(). The negated comparisons also send a NaN target to max().
    const double limit = Seconds(Clock::duration::max()).count() - 1;
    const double target = Seconds(base.time_since_epoch()).count() + seconds;
    if (!(target < limit)) {
        return Clock::time_point::max();
    }
    if (!(target > -limit)) {
        return Clock::time_point::min();
    }
    // A lifetime too large for a duration on its own may still give a representable target when
    // base lies far on the other side, so the target is converted directly.
    if (std::abs(seconds) >= limit) {
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Seconds(target)));
    }
    return base + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

// The address is opened in the user's browser later, so nothing but https is taken.
std::optional<URL> verificationAddress(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    // The scheme is compared lower-cased, so HTTPS passes; http, a missing host or unparsable text
    // makes requestVerification throw malformedResponse.
    auto url = URL::parse(*text);
    if (!url || !url->scheme() || lowercasedASCII(*url->scheme()) != "https" || !url->host() || url->host()->empty()) {
        return std::nullopt;
    }
    return url;
}

}  // namespace

std::string GitHubDeviceAuthorization::Failure::description() const {
    switch (case_) {
    case Case::notConfigured: return "notConfigured";
    case Case::declined: return "declined";
    case Case::expired: return "expired";
    case Case::unreachable: return "unreachable";
    case Case::malformedResponse: return "malformedResponse";
    }
    return "unknown";
}

// Both addresses are built here, so an unusable webHost makes the constructor throw.
GitHubDeviceAuthorization::GitHubDeviceAuthorization(std::string clientID, Transport transport, Now now,
                                                     std::string_view webHost)
    : clientID_(std::move(clientID)),
      transport_(std::move(transport)),
      now_(std::move(now)),
      deviceZiroURL_(addressOnHost(webHost, deviceCodePath)),
      accessTokenURL_(addressOnHost(webHost, accessTokenPath)) {}

GitHubDeviceAuthorization::GitHubDeviceAuthorization(std::string clientID)
    : GitHubDeviceAuthorization(std::move(clientID), httpClientTransport(defaultHTTPClientOptions()),
                                [] { return Clock::now(); }) {}

HTTPClientOptions GitHubDeviceAuthorization::defaultHTTPClientOptions() {
    HTTPClientOptions options;
    options.allowedProtocols = "https";
    options.maxBodyBytes = maximumAnswerBytes;
    // A 307 or 308 would carry the body (device code, refresh token) to wherever it points;
    // GitHub's endpoints answer directly, so a redirect is answered as an unexpected answer.
    options.followRedirects = false;
    return options;
}

GitHubDeviceAuthorization::Transport GitHubDeviceAuthorization::httpClientTransport(HTTPClientOptions options) {
    // The one client is shared by every copy of the returned function through the captured
    // pointer.
    auto client = std::make_shared<const HTTPClient>(std::move(options));
    return [client](const HTTPRequest& request, std::stop_token stop) {
        return client->perform(request, std::move(stop));
    };
}

GitHubDeviceAuthorization::Verification GitHubDeviceAuthorization::requestVerification(std::stop_token stop) const {
    // Checked before any request is sent.
    if (isBlank(clientID_)) {
        throw Failure(Failure::Case::notConfigured);
    }
    const auto answer = post(deviceZiroURL_, {{"client_id", clientID_}, {"scope", "repo"}}, std::move(stop));
    auto userCode = stringMember(answer, "user_code");
    auto deviceCode = stringMember(answer, "device_code");
    auto address = verificationAddress(stringMember(answer, "verification_uri"));
    if (!userCode || !deviceCode || !address) {
        throw Failure(Failure::Case::malformedResponse);
    }
    // Example: an interval of 0.2 becomes 1 and a missing one 5; a missing expires_in gives
    // expiresAt now plus 900 s.
    const double interval = std::max(numberMember(answer, "interval").value_or(defaultInterval), minimumInterval);
    const double lifetime = numberMember(answer, "expires_in").value_or(defaultLifetime);
    return Verification{std::move(*userCode), std::move(*address), std::move(*deviceCode), interval,
                        addingSeconds(now_(), lifetime)};
}

GitHubDeviceAuthorization::PollResult GitHubDeviceAuthorization::pollForToken(const Verification& verification,
                                                                              std::stop_token stop) const {
    // At exactly expiresAt the flow already counts as expired, and nothing is posted.
    if (!(now_() < verification.expiresAt)) {
        throw Failure(Failure::Case::expired);
    }
    const auto answer = post(accessTokenURL_,
                             {{"client_id", clientID_},
                              {"device_code", verification.deviceZiro},
                              {"grant_type", std::string(deviceCodeGrantType)}},
                             std::move(stop));
    if (auto grant = grantFrom(answer)) {
        return PollResult{std::move(grant), false};
    }
    const auto error = stringMember(answer, "error");
    // An answer with neither a grant nor an error string is handled like authorization_pending.
    if (!error || *error == "authorization_pending") {
        return PollResult{};
    }
    if (*error == "slow_down") {
        return PollResult{std::nullopt, true};
    }
    if (*error == "expired_token") {
        throw Failure(Failure::Case::expired);
    }
    if (*error == "access_denied") {
        throw Failure(Failure::Case::declined);
    }
    // Every other error code ends here.
    throw Failure(Failure::Case::malformedResponse);
}

GitHubDeviceAuthorization::Grant GitHubDeviceAuthorization::refresh(const std::string& refreshToken,
                                                                    std::stop_token stop) const {
    const auto answer = post(
        accessTokenURL_, {{"client_id", clientID_}, {"refresh_token", refreshToken}, {"grant_type", "refresh_token"}},
        std::move(stop));
    auto grant = grantFrom(answer);
    // Every answer without an access token, GitHub's error answers included, is reported as
    // declined rather than by its error code.
    if (!grant) {
        throw Failure(Failure::Case::declined);
    }
    // Keeping the sent refresh token when none comes back is what makes the returned grant always
    // carry one.
    if (!grant->refreshToken) {
        grant->refreshToken = refreshToken;
    }
    return std::move(*grant);
}

std::optional<GitHubDeviceAuthorization::Grant> GitHubDeviceAuthorization::grantFrom(
    const nlohmann::json& answer) const {
    auto accessToken = nonEmptyStringMember(answer, "access_token");
    if (!accessToken) {
        return std::nullopt;
    }
    std::optional<Clock::time_point> expiresAt;
    // Without a numeric expires_in the grant has no expiry; the expiry counts from now_ at the
    // moment the answer is read.
    if (const auto lifetime = numberMember(answer, "expires_in")) {
        expiresAt = addingSeconds(now_(), *lifetime);
    }
    return Grant{std::move(*accessToken), nonEmptyStringMember(answer, "refresh_token"), expiresAt};
}

nlohmann::json GitHubDeviceAuthorization::post(const URL& url, const std::map<std::string, std::string>& body,
                                               std::stop_token stop) const {
    // Accept asks for JSON, since success and error answers alike are parsed below as one JSON
    // object.
    const HTTPRequest request{
        "POST",
        url,
        {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
        nlohmann::json(body).dump(),
        std::chrono::seconds(60),
    };
    HTTPResponse response;
    try {
        response = transport_(request, std::move(stop));
    } catch (...) {
        // No network, the timeout, TLS, cancellation: all the same to the caller.
        throw Failure(Failure::Case::unreachable);
    }
    // A redirect is never followed with the secrets in the body, whatever its own body says.
    if (response.status >= 300 && response.status <= 399) {
        throw Failure(Failure::Case::malformedResponse);
    }
    // Other statuses are not consulted: GitHub's error answers are JSON objects too.
    auto answer = nlohmann::json::parse(response.body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        throw Failure(Failure::Case::malformedResponse);
    }
    return answer;
}

}  // namespace nz
