/*
 * Exercises GitHubDeviceAuthorization against a scripted transport and clock, with no network.
 * Each test builds the object through the fixture's authorization(); that object records every
 * HTTPRequest, optionally runs duringExchange, and answers with answerStatus and answerBody. The
 * time the object reads is currentTime, so a test can move the clock during an exchange. outcomeOf
 * turns each call into one comparable word, so that successes, polling states and Failure cases
 * can all sit in one table of cases.
 */
#include "Onboarding/GitHubDeviceAuthorization.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using nlohmann::json;
using nz::GitHubDeviceAuthorization;
using Clock = GitHubDeviceAuthorization::Clock;
using Grant = GitHubDeviceAuthorization::Grant;
using Verification = GitHubDeviceAuthorization::Verification;
using Failure = GitHubDeviceAuthorization::Failure;

namespace {

// Turns a URL literal into an nz::URL, throwing invalid_argument on a bad literal so the test
// fails loudly instead of dereferencing an empty optional.
nz::URL url(const std::string& text) {
    auto parsed = nz::URL::parse(text);
    if (!parsed) {
        throw std::invalid_argument("bad test URL " + text);
    }
    return *parsed;
}

// "pending", "slowDown", "grant", a failure's case name, or what else was thrown.
template <typename Operation>
std::string outcomeOf(Operation&& operation) {
    try {
        const auto result = operation();
        // Only pollForToken returns a PollResult. A grant wins over slowDown, and a result with
        // neither is "pending". requestVerification and refresh report plain "success".
        if constexpr (std::is_same_v<std::decay_t<decltype(result)>, GitHubDeviceAuthorization::PollResult>) {
            if (result.grant) {
                return "grant";
            }
            return result.slowDown ? "slowDown" : "pending";
        } else {
            return "success";
        }
    } catch (const Failure& failure) {
        // A Failure reports its case name, such as "expired" or "declined", which is the word the
        // tables compare against.
        return failure.description();
    } catch (const std::exception& error) {
        // The "other: " prefix keeps an unexpected exception from ever matching an expected case
        // name.
        return std::string("other: ") + error.what();
    }
}

class GitHubDeviceAuthorizationTests : public ::testing::Test {
protected:
    // A fixed starting instant, so expiries can be written as start plus an offset.
    const Clock::time_point start = Clock::time_point(1'700'000'000s);
    // Read by the clock lambda at each call, so tests can advance it between or during exchanges.
    Clock::time_point currentTime = start;
    std::vector<nz::HTTPRequest> requests;
    // Returned for every exchange. The tests that set it reset it afterwards.
    long answerStatus = 200;
    std::string answerBody = "{}";
    // Runs inside every exchange when set; may throw.
    std::function<void(const std::stop_token&)> duringExchange;

    // Each call builds a fresh object, so no state carries over between table rows except the
    // fixture's recorded requests and answers.
    GitHubDeviceAuthorization authorization(std::string clientID = "Iv1.client",
                                            std::string_view webHost = "github.com") {
        return GitHubDeviceAuthorization(
            std::move(clientID),
            [this](const nz::HTTPRequest& request, std::stop_token stop) {
                // The request is recorded before duringExchange runs, so it is captured even when
                // the exchange throws.
                requests.push_back(request);
                if (duringExchange) {
                    duringExchange(stop);
                }
                // Echoes the request's URL, and answers with whatever status and body the test
                // last set.
                return nz::HTTPResponse{answerStatus, {}, answerBody, request.url};
            },
            [this] { return currentTime; }, webHost);
    }

    void answer(const json& body) { answerBody = body.dump(); }

    // Parses the JSON body of the request at that index. at() throws if fewer requests were sent.
    json sentBody(std::size_t index = 0) const { return json::parse(requests.at(index).body); }

    // A ready-made verification with interval 5 and the given expiry, so poll tests need no
    // requestVerification round trip.
    Verification verification(Clock::time_point expiresAt) const {
        return Verification{"WDJB-MJHT", url("https://github.com/login/device"), "device-123", 5, expiresAt};
    }
};

TEST_F(GitHubDeviceAuthorizationTests, RequestVerificationPostsClientIDAndScopeAsJSON) {
    // The "unrelated" member shows that unknown members are ignored.
    answer({{"user_code", "WDJB-MJHT"},
            {"device_code", "device-123"},
            {"verification_uri", "https://github.com/login/device"},
            {"interval", 7},
            {"expires_in", 600},
            {"unrelated", {1, 2}}});

    const auto result = authorization().requestVerification();

    // expires_in counts from the clock at answer time: 600 seconds after start.
    EXPECT_EQ(result,
              (Verification{"WDJB-MJHT", url("https://github.com/login/device"), "device-123", 7, start + 600s}));
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url.absoluteString(), "https://github.com/login/device/code");
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Accept", "application/json"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(request.timeout, 60s);
    // Compared as a raw string, so member order matters as well: client_id first, then scope.
    EXPECT_EQ(request.body, R"({"client_id":"Iv1.client","scope":"repo"})");
}

// Interval 5 and lifetime 900 seconds are the defaults for absent or non-numeric members.
// Intervals below 1 are raised to 1, and fractions are kept: 2.5 stays 2.5 and 1.5 seconds becomes
// 1500ms. Numeric strings, booleans and null are not converted. A negative lifetime is kept, which
// yields a verification that has already expired.
TEST_F(GitHubDeviceAuthorizationTests, IntervalAndLifetimeDefaultsAndBounds) {
    struct Case {
        json members;
        double interval;
        Clock::time_point expiresAt;
    };
    const Clock::time_point farFuture = Clock::time_point::max();
    const std::vector<Case> cases = {
        {json::object(), 5, start + 900s},
        {{{"interval", 0}, {"expires_in", 30}}, 1, start + 30s},
        {{{"interval", -3}}, 1, start + 900s},
        {{{"interval", 0.5}}, 1, start + 900s},
        {{{"interval", 2.5}, {"expires_in", 1.5}}, 2.5, start + 1500ms},
        {{{"interval", "7"}, {"expires_in", "600"}}, 5, start + 900s},
        {{{"interval", true}, {"expires_in", nullptr}}, 5, start + 900s},
        {{{"expires_in", -10}}, 5, start - 10s},
        // A lifetime beyond the clock's range saturates instead of wrapping round.
        {{{"expires_in", 1e300}}, 5, farFuture},
    };
    for (const auto& testCase : cases) {
        json body = {{"user_code", "U"}, {"device_code", "D"}, {"verification_uri", "https://github.com/login/device"}};
        // update overwrites the base members with the row's own, so each row varies only the
        // interval and lifetime.
        body.update(testCase.members);
        answer(body);
        const auto result = authorization().requestVerification();
        EXPECT_EQ(result.interval, testCase.interval) << testCase.members;
        EXPECT_EQ(result.expiresAt, testCase.expiresAt) << testCase.members;
    }
}

TEST_F(GitHubDeviceAuthorizationTests, BlankClientIDIsNotConfiguredWithoutARequest) {
    // Every one of these counts as blank, including a lone ideographic space, and none of them
    // reaches the transport.
    for (const std::string clientID : {"", "   ", "\n\t ", "\u3000"}) {
        EXPECT_EQ(outcomeOf([&] { return authorization(clientID).requestVerification(); }), "notConfigured")
            << '"' << clientID << '"';
    }
    EXPECT_TRUE(requests.empty());
}

TEST_F(GitHubDeviceAuthorizationTests, ClientIDGoesOutAsStored) {
    answer({{"user_code", "U"}, {"device_code", "D"}, {"verification_uri", "https://github.com/login/device"}});
    // The client ID passes the blank check because it has visible characters. It is then sent
    // untrimmed.
    authorization(" Iv1.client\n").requestVerification();
    EXPECT_EQ(sentBody()["client_id"], " Iv1.client\n");
}

// Both codes must be strings and the address must parse as an absolute https URL. The scheme is
// matched without regard to case. Empty codes are accepted, so only presence and type are checked.
TEST_F(GitHubDeviceAuthorizationTests, VerificationNeedsBothCodesAndAnHTTPSAddress) {
    struct Case {
        json answer;
        std::string outcome;
    };
    const json codes = {{"user_code", "U"}, {"device_code", "D"}};
    // Builds an answer with both codes present and only the address varying.
    const auto withAddress = [&](const json& address) {
        json body = codes;
        body["verification_uri"] = address;
        return body;
    };
    const std::vector<Case> cases = {
        {{{"device_code", "D"}, {"verification_uri", "https://github.com/login/device"}}, "malformedResponse"},
        {{{"user_code", 12}, {"device_code", "D"}, {"verification_uri", "https://github.com/login/device"}},
         "malformedResponse"},
        {{{"user_code", "U"}, {"device_code", nullptr}, {"verification_uri", "https://github.com/login/device"}},
         "malformedResponse"},
        {codes, "malformedResponse"},
        {withAddress(42), "malformedResponse"},
        {withAddress("https://git hub.com/"), "malformedResponse"},
        // Opened in the browser later: only https is taken.
        {withAddress("http://github.com/login/device"), "malformedResponse"},
        {withAddress("javascript:alert(1)"), "malformedResponse"},
        {withAddress("file:///etc/passwd"), "malformedResponse"},
        {withAddress("/login/device"), "malformedResponse"},
        {withAddress("https:/login/device"), "malformedResponse"},
        {withAddress("HTTPS://GitHub.com/login/device"), "success"},
        {{{"user_code", ""}, {"device_code", ""}, {"verification_uri", "https://github.com/login/device"}}, "success"},
    };
    for (const auto& testCase : cases) {
        answer(testCase.answer);
        EXPECT_EQ(outcomeOf([&] { return authorization().requestVerification(); }), testCase.outcome)
            << testCase.answer;
    }
}

TEST_F(GitHubDeviceAuthorizationTests, PollPostsTheDeviceCodeGrant) {
    answer({{"error", "authorization_pending"}});
    // A poll sends exactly one request to the token endpoint. The body carries the client ID, the
    // stored device code and the device-code grant type.
    authorization().pollForToken(verification(start + 1s));

    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url.absoluteString(), "https://github.com/login/oauth/access_token");
    EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                       {"Accept", "application/json"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(sentBody(), (json{{"client_id", "Iv1.client"},
                                {"device_code", "device-123"},
                                {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
}

TEST_F(GitHubDeviceAuthorizationTests, PollAtOrAfterExpiryIsExpiredWithoutARequest) {
    // The boundary is inclusive: an expiry equal to the current time already counts as expired,
    // and no request goes out.
    EXPECT_EQ(outcomeOf([&] { return authorization().pollForToken(verification(start)); }), "expired");
    EXPECT_EQ(outcomeOf([&] { return authorization().pollForToken(verification(start - 1s)); }), "expired");
    EXPECT_TRUE(requests.empty());
}

// A non-empty string access_token wins over any error. An empty or non-string token falls through
// to the error member. An absent or non-string error means pending. Unknown or empty error codes
// are malformed.
TEST_F(GitHubDeviceAuthorizationTests, PollAnswers) {
    struct Case {
        json answer;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {json::object(), "pending"},
        {{{"error", "authorization_pending"}}, "pending"},
        {{{"error", "slow_down"}, {"interval", 10}}, "slowDown"},
        {{{"error", "expired_token"}}, "expired"},
        {{{"error", "access_denied"}}, "declined"},
        {{{"access_token", ""}, {"error", "access_denied"}}, "declined"},
        {{{"access_token", 5}, {"error", "authorization_pending"}}, "pending"},
        {{{"error", "unsupported_grant_type"}}, "malformedResponse"},
        {{{"error", ""}}, "malformedResponse"},
        {{{"error", 42}}, "pending"},
        {{{"access_token", "gho_token"}, {"error", "access_denied"}}, "grant"},
    };
    for (const auto& testCase : cases) {
        answer(testCase.answer);
        EXPECT_EQ(outcomeOf([&] { return authorization().pollForToken(verification(start + 60s)); }), testCase.outcome)
            << testCase.answer;
    }
}

TEST_F(GitHubDeviceAuthorizationTests, PollGrants) {
    struct Case {
        json answer;
        Grant grant;
    };
    // The expiry counts from when the answer arrived: the exchange below takes 3 seconds.
    const auto answered = start + 3s;
    const std::vector<Case> cases = {
        {{{"access_token", "gho_token"}}, {"gho_token", std::nullopt, std::nullopt}},
        {{{"access_token", "gho_token"}, {"refresh_token", "ghr_refresh"}, {"expires_in", 28800}},
         {"gho_token", "ghr_refresh", answered + 28800s}},
        {{{"access_token", "gho_token"}, {"refresh_token", ""}, {"expires_in", "28800"}},
         {"gho_token", std::nullopt, std::nullopt}},
        {{{"access_token", "gho_token"}, {"refresh_token", 7}, {"expires_in", 0.25}},
         {"gho_token", std::nullopt, answered + 250ms}},
    };
    for (const auto& testCase : cases) {
        // Resets the clock on every row, because each exchange moves it 3 seconds further.
        currentTime = start;
        duringExchange = [this](const std::stop_token&) { currentTime += 3s; };
        answer(testCase.answer);
        const auto result = authorization().pollForToken(verification(start + 60s));
        ASSERT_TRUE(result.grant) << testCase.answer;
        EXPECT_FALSE(result.slowDown);
        EXPECT_EQ(result.grant->accessToken, testCase.grant.accessToken);
        EXPECT_EQ(result.grant->refreshToken, testCase.grant.refreshToken) << testCase.answer;
        EXPECT_EQ(result.grant->expiresAt, testCase.grant.expiresAt) << testCase.answer;
        // expires() is true exactly when an expiry time is present.
        EXPECT_EQ(result.grant->expires(), testCase.grant.expiresAt.has_value());
    }
}

TEST_F(GitHubDeviceAuthorizationTests, RefreshPostsTheRefreshGrantEvenWithoutAClientID) {
    answer({{"access_token", "gho_new"}});
    // An empty client ID refuses requestVerification but not refresh. The refresh still goes out,
    // carrying client_id as "".
    authorization("").refresh("ghr_old");

    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url.absoluteString(), "https://github.com/login/oauth/access_token");
    EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                       {"Accept", "application/json"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(sentBody(), (json{{"client_id", ""}, {"refresh_token", "ghr_old"}, {"grant_type", "refresh_token"}}));
}

// Unlike a poll, any answer without a non-empty access token is declined, including an unknown
// error or an empty object. No time passes during the exchange here, so expiries count from start.
TEST_F(GitHubDeviceAuthorizationTests, RefreshAnswers) {
    struct Case {
        json answer;
        std::optional<Grant> grant;  // none: declined
    };
    const std::vector<Case> cases = {
        {{{"access_token", "gho_new"}, {"refresh_token", "ghr_new"}, {"expires_in", 28800}},
         Grant{"gho_new", "ghr_new", start + 28800s}},
        // A refreshed grant always carries a refresh token: the one sent when none came back.
        {{{"access_token", "gho_new"}}, Grant{"gho_new", "ghr_old", std::nullopt}},
        {{{"access_token", "gho_new"}, {"refresh_token", ""}}, Grant{"gho_new", "ghr_old", std::nullopt}},
        {{{"error", "bad_refresh_token"}}, std::nullopt},
        {{{"access_token", ""}, {"refresh_token", "ghr_new"}}, std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& testCase : cases) {
        answer(testCase.answer);
        if (testCase.grant) {
            EXPECT_EQ(authorization().refresh("ghr_old"), *testCase.grant) << testCase.answer;
        } else {
            EXPECT_EQ(outcomeOf([&] { return authorization().refresh("ghr_old"); }), "declined") << testCase.answer;
        }
    }
}

// Connection failures, timeouts and any other std::exception from the transport all become
// "unreachable", for all three operations.
TEST_F(GitHubDeviceAuthorizationTests, EveryTransportErrorIsUnreachable) {
    const std::vector<std::function<void(const std::stop_token&)>> failures = {
        [](const std::stop_token&) { throw nz::HTTPError(nz::HTTPError::Kind::cannotConnect, "refused"); },
        [](const std::stop_token&) { throw nz::HTTPError(nz::HTTPError::Kind::timedOut, "timeout"); },
        [](const std::stop_token&) { throw std::runtime_error("anything"); },
    };
    for (const auto& failure : failures) {
        duringExchange = failure;
        EXPECT_EQ(outcomeOf([&] { return authorization().requestVerification(); }), "unreachable");
        EXPECT_EQ(outcomeOf([&] { return authorization().pollForToken(verification(start + 60s)); }), "unreachable");
        EXPECT_EQ(outcomeOf([&] { return authorization().refresh("ghr_old"); }), "unreachable");
    }
}

TEST_F(GitHubDeviceAuthorizationTests, CancellationReachesTheTransportAndIsUnreachable) {
    std::stop_source stopSource;
    // Stop is requested before the poll starts. sawStop proves the transport is still called and
    // receives that same token, and the resulting cancelled HTTPError maps to "unreachable".
    stopSource.request_stop();
    bool sawStop = false;
    duringExchange = [&](const std::stop_token& stop) {
        sawStop = stop.stop_requested();
        throw nz::HTTPError(nz::HTTPError::Kind::cancelled, "cancelled");
    };
    EXPECT_EQ(
        outcomeOf([&] { return authorization().pollForToken(verification(start + 60s), stopSource.get_token()); }),
        "unreachable");
    EXPECT_TRUE(sawStop);
}

// The HTTP status is never consulted. A 400 with a token is a grant, and a 401 with access_denied
// is declined. Any body that is not one complete JSON object is malformed.
TEST_F(GitHubDeviceAuthorizationTests, AnswersAreReadByTheirBodyNotTheirStatus) {
    struct Case {
        long status;
        std::string body;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {401, R"({"error":"access_denied"})", "declined"},
        {400, R"({"access_token":"gho_token"})", "grant"},
        {502, "<html><body>Bad gateway</body></html>", "malformedResponse"},
        {200, "[]", "malformedResponse"},
        {200, R"("access_token")", "malformedResponse"},
        {200, "", "malformedResponse"},
        {200, R"({"access_token":"gho_token")", "malformedResponse"},
    };
    for (const auto& testCase : cases) {
        answerStatus = testCase.status;
        answerBody = testCase.body;
        EXPECT_EQ(outcomeOf([&] { return authorization().pollForToken(verification(start + 60s)); }), testCase.outcome)
            << testCase.status << " " << testCase.body;
    }
    // Restores a 200 status so the two remaining calls differ from the loop only by their body.
    answerStatus = 200;
    answerBody = "[1]";
    EXPECT_EQ(outcomeOf([&] { return authorization().requestVerification(); }), "malformedResponse");
    EXPECT_EQ(outcomeOf([&] { return authorization().refresh("ghr_old"); }), "malformedResponse");
}

// The host may include a port and may be an IP address. Each endpoint is built as https, then the
// host, then a fixed path.
TEST_F(GitHubDeviceAuthorizationTests, WebHostIsASettingThatOnlyNamesAHost) {
    answer({{"error", "authorization_pending"}});
    authorization("Iv1.client", "127.0.0.1:8443").pollForToken(verification(start + 60s));
    answer({{"access_token", "gho_new"}});
    authorization("Iv1.client", "github.example").refresh("ghr_old");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url.absoluteString(), "https://127.0.0.1:8443/login/oauth/access_token");
    EXPECT_EQ(requests[1].url.absoluteString(), "https://github.example/login/oauth/access_token");

    // Empty values, or values with a path, query, fragment, user part or space, are refused with
    // invalid_argument when the object is constructed.
    for (const std::string host :
         {"", "github.com/evil", "github.com?x=1", "github.com#x", "user@github.com", "git hub.com"}) {
        EXPECT_THROW(authorization("Iv1.client", host), std::invalid_argument) << host;
    }
}

}  // namespace
