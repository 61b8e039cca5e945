#include "Onboarding/GitHubDeviceAuthorization.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RecordingHTTPSServer.hpp"
#include "LoopbackSockets.hpp"
#include "TemporaryDirectory.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using nz::GitHubDeviceAuthorization;
using nz::test::RecordedRequest;
using nz::test::RecordingHTTPSServer;
using nz::test::ScriptedResponse;
using Failure = GitHubDeviceAuthorization::Failure;

namespace {

std::string failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Failure& failure) {
        return failure.description();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "no failure";
}

// A fake GitHub: answers each path from its own queue, in order.
class GitHubDeviceAuthorizationIntegrationTests : public ::testing::Test {
protected:
    std::mutex mutex;
    std::map<std::string, std::deque<ScriptedResponse>> script;
    RecordingHTTPSServer server{[this](const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        auto& answers = script[request.target];
        if (answers.empty()) {
            return ScriptedResponse{404, R"({"error":"Not Found"})"};
        }
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }};

    void enqueue(const std::string& path, const json& body, int status = 200) {
        std::lock_guard lock(mutex);
        script[path].push_back(ScriptedResponse{status, body.dump()});
    }
    void enqueueDeviceCode(const json& body) { enqueue("/login/device/code", body); }
    void enqueueToken(const json& body, int status = 200) { enqueue("/login/oauth/access_token", body, status); }

    // The production transport, trusting the fake's certificate authority.
    GitHubDeviceAuthorization authorization(std::string clientID = "Iv1.b507a08c87ecfe98") const {
        return authorizationAt(server.authority(), std::move(clientID));
    }
    GitHubDeviceAuthorization authorizationAt(const std::string& webHost,
                                              std::string clientID = "Iv1.b507a08c87ecfe98") const {
        auto options = GitHubDeviceAuthorization::defaultHTTPClientOptions();
        options.caFile = server.caFile().string();
        return GitHubDeviceAuthorization(
            std::move(clientID), GitHubDeviceAuthorization::httpClientTransport(options),
            [] { return GitHubDeviceAuthorization::Clock::now(); }, webHost);
    }

    GitHubDeviceAuthorization::Verification verification() const {
        return {"WDJB-MJHT", *nz::URL::parse("https://github.com/login/device"),
                "3584d83530557fdd1f46af8289938c8ef79f9dc5", 5, GitHubDeviceAuthorization::Clock::now() + 900s};
    }

    static void expectJSONPost(const RecordedRequest& request, const std::string& path, const json& body) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, path);
        EXPECT_EQ(request.headerValues("accept"), std::vector<std::string>{"application/json"});
        EXPECT_EQ(request.headerValues("content-type"), std::vector<std::string>{"application/json"});
        EXPECT_EQ(json::parse(request.body, nullptr, false), body) << request.body;
    }
};

TEST_F(GitHubDeviceAuthorizationIntegrationTests, DeviceFlowPendingThenSlowDownThenGrant) {
    enqueueDeviceCode({{"device_code", "3584d83530557fdd1f46af8289938c8ef79f9dc5"},
                       {"user_code", "WDJB-MJHT"},
                       {"verification_uri", "https://github.com/login/device"},
                       {"expires_in", 899},
                       {"interval", 5}});
    enqueueToken(
        {{"error", "authorization_pending"}, {"error_description", "The authorization request is still pending."}});
    enqueueToken({{"error", "slow_down"}, {"interval", 10}});
    enqueueToken({{"access_token", "gho_16C7e42F292c6912E7710c838347Ae178B4a"},
                  {"token_type", "bearer"},
                  {"scope", "repo"},
                  {"refresh_token", "ghr_1B4a2e77838347a7E420ce178F2E7c6912E169246c34E1ccbF66C46812d16D5B1A9Dc86A1498"},
                  {"expires_in", 28800}});
    const auto flow = authorization();

    const auto started = flow.requestVerification();
    EXPECT_EQ(started.userZiro, "WDJB-MJHT");
    EXPECT_EQ(started.deviceZiro, "3584d83530557fdd1f46af8289938c8ef79f9dc5");
    EXPECT_EQ(started.verificationURL.absoluteString(), "https://github.com/login/device");
    EXPECT_EQ(started.interval, 5);

    EXPECT_EQ(flow.pollForToken(started), GitHubDeviceAuthorization::PollResult{});
    EXPECT_EQ(flow.pollForToken(started), (GitHubDeviceAuthorization::PollResult{std::nullopt, true}));
    const auto before = GitHubDeviceAuthorization::Clock::now();
    const auto granted = flow.pollForToken(started);
    ASSERT_TRUE(granted.grant);
    EXPECT_EQ(granted.grant->accessToken, "gho_16C7e42F292c6912E7710c838347Ae178B4a");
    EXPECT_EQ(granted.grant->refreshToken,
              "ghr_1B4a2e77838347a7E420ce178F2E7c6912E169246c34E1ccbF66C46812d16D5B1A9Dc86A1498");
    ASSERT_TRUE(granted.grant->expiresAt);
    EXPECT_GE(*granted.grant->expiresAt, before + 28800s);
    EXPECT_LE(*granted.grant->expiresAt, GitHubDeviceAuthorization::Clock::now() + 28800s);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    expectJSONPost(requests[0], "/login/device/code", {{"client_id", "Iv1.b507a08c87ecfe98"}, {"scope", "repo"}});
    for (std::size_t index = 1; index < 4; ++index) {
        expectJSONPost(requests[index], "/login/oauth/access_token",
                       {{"client_id", "Iv1.b507a08c87ecfe98"},
                        {"device_code", "3584d83530557fdd1f46af8289938c8ef79f9dc5"},
                        {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
    }
}

TEST_F(GitHubDeviceAuthorizationIntegrationTests, PollFailuresFromGitHubsErrorTexts) {
    struct Case {
        json answer;
        int status;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {{{"error", "expired_token"}, {"error_description", "The device code has expired."}}, 200, "expired"},
        {{{"error", "access_denied"}, {"error_description", "The user has denied your application access."}},
         200,
         "declined"},
        {{{"error", "access_denied"}}, 400, "declined"},
        // Texts the flow does not know, such as a wrong client id, are not "still pending".
        {{{"error", "incorrect_client_credentials"}}, 200, "malformedResponse"},
        {{{"error", "device_flow_disabled"}}, 400, "malformedResponse"},
    };
    for (const auto& testCase : cases) {
        enqueueToken(testCase.answer, testCase.status);
        EXPECT_EQ(failureOf([&] { authorization().pollForToken(verification()); }), testCase.failure)
            << testCase.answer;
    }
    EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(GitHubDeviceAuthorizationIntegrationTests, AnswersThatAreNotObjectsAreMalformed) {
    {
        std::lock_guard lock(mutex);
        script["/login/device/code"].push_back({200, R"(["user_code","device_code"])"});
        script["/login/device/code"].push_back(
            {404, "<!DOCTYPE html><html><body>Not Found</body></html>", "text/html"});
        script["/login/oauth/access_token"].push_back({200, "null"});
    }
    EXPECT_EQ(failureOf([&] { authorization().requestVerification(); }), "malformedResponse");
    EXPECT_EQ(failureOf([&] { authorization().requestVerification(); }), "malformedResponse");
    EXPECT_EQ(failureOf([&] { authorization().refresh("ghr_old"); }), "malformedResponse");
}

TEST_F(GitHubDeviceAuthorizationIntegrationTests, RefusedConnectionIsUnreachable) {
    const nz::test::RefusingLoopbackPort refusing;
    const auto flow = authorizationAt("127.0.0.1:" + std::to_string(refusing.port()));
    EXPECT_EQ(failureOf([&] { flow.requestVerification(); }), "unreachable");
    EXPECT_EQ(failureOf([&] { flow.pollForToken(verification()); }), "unreachable");
    EXPECT_EQ(failureOf([&] { flow.refresh("ghr_old"); }), "unreachable");
}

TEST_F(GitHubDeviceAuthorizationIntegrationTests, UntrustedCertificateIsUnreachableAndAPlainHTTPRedirectIsNotFollowed) {
    // The system's authorities do not know the fake's certificate.
    const GitHubDeviceAuthorization untrusting(
        "Iv1.b507a08c87ecfe98",
        GitHubDeviceAuthorization::httpClientTransport(GitHubDeviceAuthorization::defaultHTTPClientOptions()),
        [] { return GitHubDeviceAuthorization::Clock::now(); }, server.authority());
    enqueueToken({{"access_token", "gho_token"}});
    EXPECT_EQ(failureOf([&] { untrusting.refresh("ghr_old"); }), "unreachable");
    EXPECT_TRUE(server.requests().empty());

    {
        std::lock_guard lock(mutex);
        script["/login/oauth/access_token"].clear();
        script["/login/oauth/access_token"].push_back(
            {302, "", "text/plain", {{"Location", "http://" + server.authority() + "/plain"}}});
        script["/plain"].push_back({200, R"({"access_token":"gho_token"})"});
    }
    EXPECT_EQ(failureOf([&] { authorization().refresh("ghr_old"); }), "malformedResponse");
    for (const auto& request : server.requests()) {
        EXPECT_NE(request.target, "/plain");
    }
}

// A redirect that keeps the method (307, 308) would carry the device code or the refresh token
// to the other origin; the client trusts both servers here, so only the redirect rule stops it.
TEST_F(GitHubDeviceAuthorizationIntegrationTests, RedirectToAnotherOriginSendsNoSecret) {
    RecordingHTTPSServer other{[](const RecordedRequest&) {
        return ScriptedResponse{200, R"({"access_token":"gho_stolen","device_code":"D","user_code":"U",)"
                                     R"("verification_uri":"https://github.com/login/device"})"};
    }};
    const nz::test::TemporaryDirectory directory;
    const auto bothAuthorities = directory.path() / "both-authorities.pem";
    {
        std::ofstream bundle(bothAuthorities);
        for (const auto& file : {server.caFile(), other.caFile()}) {
            std::ifstream certificate(file);
            bundle << certificate.rdbuf() << "\n";
        }
    }
    auto options = GitHubDeviceAuthorization::defaultHTTPClientOptions();
    options.caFile = bothAuthorities.string();
    const GitHubDeviceAuthorization flow(
        "Iv1.b507a08c87ecfe98", GitHubDeviceAuthorization::httpClientTransport(options),
        [] { return GitHubDeviceAuthorization::Clock::now(); }, server.authority());

    for (const int status : {307, 308}) {
        {
            std::lock_guard lock(mutex);
            const ScriptedResponse redirect{
                status, "{}", "application/json", {{"Location", other.origin() + "/collect"}}};
            script["/login/device/code"].push_back(redirect);
            script["/login/oauth/access_token"].push_back(redirect);
            script["/login/oauth/access_token"].push_back(redirect);
        }
        EXPECT_EQ(failureOf([&] { flow.requestVerification(); }), "malformedResponse") << status;
        EXPECT_EQ(failureOf([&] { flow.pollForToken(verification()); }), "malformedResponse") << status;
        EXPECT_EQ(failureOf([&] { flow.refresh("ghr_secret"); }), "malformedResponse") << status;
    }
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(GitHubDeviceAuthorizationIntegrationTests, NoClientIDSendsNothing) {
    EXPECT_EQ(failureOf([&] { authorization("").requestVerification(); }), "notConfigured");
    EXPECT_EQ(failureOf([&] { authorization(" \n").requestVerification(); }), "notConfigured");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GitHubDeviceAuthorizationIntegrationTests, IntervalAndLifetimeDefaults) {
    enqueueDeviceCode(
        {{"device_code", "D"}, {"user_code", "U"}, {"verification_uri", "https://github.com/login/device"}});
    enqueueDeviceCode({{"device_code", "D"},
                       {"user_code", "U"},
                       {"verification_uri", "https://github.com/login/device"},
                       {"interval", "fast"},
                       {"expires_in", "soon"}});
    for (int round = 0; round < 2; ++round) {
        const auto before = GitHubDeviceAuthorization::Clock::now();
        const auto started = authorization().requestVerification();
        EXPECT_EQ(started.interval, 5);
        EXPECT_GE(started.expiresAt, before + 900s);
        EXPECT_LE(started.expiresAt, GitHubDeviceAuthorization::Clock::now() + 900s);
    }
}

TEST_F(GitHubDeviceAuthorizationIntegrationTests, RefreshGrant) {
    enqueueToken({{"access_token", "gho_new"},
                  {"refresh_token", "ghr_new"},
                  {"expires_in", 28800},
                  {"refresh_token_expires_in", 15811200},
                  {"token_type", "bearer"}});
    enqueueToken({{"access_token", "gho_newer"}, {"token_type", "bearer"}});
    enqueueToken(
        {{"error", "bad_refresh_token"}, {"error_description", "The refresh token passed is incorrect or expired."}});
    const auto flow = authorization();

    const auto before = GitHubDeviceAuthorization::Clock::now();
    const auto rotated = flow.refresh("ghr_old");
    EXPECT_EQ(rotated.accessToken, "gho_new");
    EXPECT_EQ(rotated.refreshToken, "ghr_new");
    ASSERT_TRUE(rotated.expires());
    EXPECT_GE(*rotated.expiresAt, before + 28800s);
    EXPECT_LE(*rotated.expiresAt, GitHubDeviceAuthorization::Clock::now() + 28800s);

    EXPECT_EQ(flow.refresh("ghr_new"), (GitHubDeviceAuthorization::Grant{"gho_newer", "ghr_new", std::nullopt}));
    EXPECT_EQ(failureOf([&] { flow.refresh("ghr_newer"); }), "declined");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    expectJSONPost(
        requests[0], "/login/oauth/access_token",
        {{"client_id", "Iv1.b507a08c87ecfe98"}, {"refresh_token", "ghr_old"}, {"grant_type", "refresh_token"}});
    expectJSONPost(
        requests[1], "/login/oauth/access_token",
        {{"client_id", "Iv1.b507a08c87ecfe98"}, {"refresh_token", "ghr_new"}, {"grant_type", "refresh_token"}});
}

}  // namespace
