/*
 * Runs the URL-session health checker against real loopback servers. These are a HealthEndpoint
 * that answers /health with a settable status and records the Authorization header, a streaming
 * server with large and endless bodies, a silent server and a refusing port. The check helper
 * sends one request through RuntimeEndpointHealthChecker::urlSession with an optional
 * authorization and stop token. The tests pin down that only a final 2xx status is healthy, that
 * the bearer token is sent only when given, and that the wait ends after about a second or on a
 * stop. They also check that bodies are not kept and that proxy variables do not divert loopback
 * requests.
 */
#include "Runtime/RuntimeEndpointHealthChecker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LocalHTTPServer.hpp"
#include "LoopbackSockets.hpp"
#include "StreamingBodyServer.hpp"

namespace {

using namespace std::chrono_literals;

// Answers /health with a chosen status and remembers the Authorization header it was sent.
class HealthEndpoint {
public:
    // Routes are registered in the server's constructor callback, and the handlers capture this,
    // which is why server_ is declared last.
    HealthEndpoint()
        : server_([this](httplib::Server& routes) {
              routes.Get("/health", [this](const httplib::Request& request, httplib::Response& response) {
                  {
                      // One lock covers the count and the header together, since the handler runs
                      // on the server's threads while the test reads them through requests and
                      // lastAuthorization.
                      std::lock_guard lock(mutex_);
                      ++requests_;
                      lastAuthorization_ = request.has_header("Authorization")
                                               ? std::optional(request.get_header_value("Authorization"))
                                               : std::nullopt;
                  }
                  // The status is atomic, so setStatus from the test thread needs no lock.
                  response.status = status_.load();
                  response.set_content("{}", "application/json");
              });
              routes.Get("/moved", [this](const httplib::Request&, httplib::Response& response) {
                  // Redirects to /health on the same server, so a check of /moved succeeds only if
                  // the redirect is followed.
                  response.set_redirect(server_.url("/health").absoluteString());
              });
          }) {}

    nz::URL url(const std::string& path = "/health") const { return server_.url(path); }
    void setStatus(int status) { status_ = status; }
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::optional<std::string> lastAuthorization() const {
        std::lock_guard lock(mutex_);
        return lastAuthorization_;
    }

private:
    std::atomic<int> status_{200};
    mutable std::mutex mutex_;
    int requests_ = 0;
    std::optional<std::string> lastAuthorization_;
    nz::test::LocalHTTPServer server_;  // last: stops before the state its handlers use goes
};

// A default-constructed stop token can never be stopped, so without one the check runs until it
// finishes or times out.
bool check(const nz::URL& url, const std::optional<nz::RuntimeAuthorization>& authorization = std::nullopt,
           std::stop_token stop = {}) {
    return nz::RuntimeEndpointHealthChecker::urlSession().check(url, authorization, stop);
}

// Builds a loopback URL by address for servers that expose only a port.
nz::URL loopbackURL(int port) { return nz::URL::parse("http://127.0.0.1:" + std::to_string(port) + "/health").value(); }

// Whatever listens on the runtime's port may send an answer of any size; only the status counts.
TEST(RuntimeEndpointHealthCheckerIntegrationTests, LargeOrEndlessBodiesAreNotKept) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    nz::test::StreamingBodyServer server;
    // An 8 MiB body behind a 2xx status still counts as healthy.
    EXPECT_TRUE(check(server.url(8 * mebibyte)));

    // An endless body runs into the timeout.
    EXPECT_FALSE(check(server.endlessURL()));
    // The memory check means something only if at least 24 MiB arrived; with fewer bytes the test
    // is skipped rather than passing without evidence.
    if (server.bytesSent() < 24 * mebibyte) {
        GTEST_SKIP() << "only " << server.bytesSent() << " bytes arrived within the timeout: too few to tell";
    }
    // Growth under 12 MiB after at least 24 MiB sent shows the body was dropped as it streamed in.
    EXPECT_LT(server.memoryGrowth(), 12 * mebibyte) << server.bytesSent() << " bytes sent";
}

TEST(RuntimeEndpointHealthCheckerIntegrationTests, HealthyExactlyFor2xx) {
    HealthEndpoint endpoint;
    // These probe the edges of the 2xx range: 200, 204 and 299 are healthy, while 300 and every
    // 4xx or 5xx status are not.
    const std::vector<std::pair<int, bool>> cases{
        {200, true}, {204, true}, {299, true}, {300, false}, {401, false}, {404, false}, {500, false},
    };
    for (const auto& [status, healthy] : cases) {
        endpoint.setStatus(status);
        EXPECT_EQ(check(endpoint.url()), healthy) << status;
    }
    endpoint.setStatus(200);
    // /missing has no route, so the server answers 404.
    EXPECT_FALSE(check(endpoint.url("/missing")));
    EXPECT_TRUE(check(endpoint.url("/moved")));  // the final response counts
}

TEST(RuntimeEndpointHealthCheckerIntegrationTests, SendsTheBearerTokenOnlyWhenGiven) {
    HealthEndpoint endpoint;
    EXPECT_TRUE(check(endpoint.url()));
    // One check produced exactly one request at the endpoint.
    EXPECT_EQ(endpoint.requests(), 1);
    EXPECT_EQ(endpoint.lastAuthorization(), std::nullopt);

    const auto authorization = nz::RuntimeAuthorization::secureRandom();
    EXPECT_TRUE(check(endpoint.url(), authorization));
    // The token travels as a Bearer credential.
    EXPECT_EQ(endpoint.lastAuthorization(), "Bearer " + authorization.token());
}

TEST(RuntimeEndpointHealthCheckerIntegrationTests, ASilentServerIsUnhealthyWithinAboutASecond) {
    nz::test::SilentLoopbackServer silent;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(check(loopbackURL(silent.port())));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The lower bound shows the checker waits roughly a second for a silent server before giving
    // up; the upper bound leaves room for scheduling delays.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 2500ms);
}

TEST(RuntimeEndpointHealthCheckerIntegrationTests, RefusedConnectionsAndCancellationAreUnhealthy) {
    nz::test::RefusingLoopbackPort refusing;
    EXPECT_FALSE(check(loopbackURL(refusing.port())));

    HealthEndpoint endpoint;
    std::stop_source stopped;
    // A token already stopped before the call yields unhealthy.
    stopped.request_stop();
    EXPECT_FALSE(check(endpoint.url(), std::nullopt, stopped.get_token()));

    // A stop during the wait ends it early.
    nz::test::SilentLoopbackServer silent;
    std::stop_source stopping;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stopping.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(check(loopbackURL(silent.port()), std::nullopt, stopping.get_token()));
    // Stopped after 100 ms, the check ends well before the roughly one-second wait would.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
}

TEST(RuntimeEndpointHealthCheckerIntegrationTests, AProxyVariableDoesNotDivertTheLoopbackCheck) {
    // Every proxy variable points at a port that refuses connections: going through it would fail.
    nz::test::RefusingLoopbackPort deadProxy;
    const auto proxy = "http://127.0.0.1:" + std::to_string(deadProxy.port());
    // Both spellings of each variable are set and no_proxy is cleared, so no exemption applies;
    // nothing restores them, so they stay set for the rest of the test process.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(name, proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    HealthEndpoint endpoint;
    // This can succeed only if the request went straight to the endpoint, since the proxy port
    // refuses connections.
    EXPECT_TRUE(check(endpoint.url()));
    EXPECT_EQ(endpoint.requests(), 1);
}

}  // namespace
