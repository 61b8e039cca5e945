/*
 * Integration tests for HTTPClient against servers running in-process on loopback: a
 * LocalHTTPServer with routes, a silent server, a refusing port and a streaming body server.
 * perform returns a response for any status and throws HTTPError otherwise, and the error's kind
 * tells apart timeouts, cancellation, refused connections, redirect refusals and oversized bodies.
 * ScopedEnvironment keeps proxy variables from leaking out of a test. Seen collects what the
 * server handlers received so the test thread can inspect it.
 */
#include "Support/HTTPClient.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalHTTPServer.hpp"
#include "LoopbackSockets.hpp"
#include "StreamingBodyServer.hpp"

using namespace std::chrono_literals;
using nz::HTTPClient;
using nz::HTTPClientOptions;
using nz::HTTPError;
using nz::HTTPRequest;
using nz::test::LocalHTTPServer;

namespace {

// The five-second default keeps a hung request from stalling the suite.
HTTPRequest get(const nz::URL& url, std::chrono::milliseconds timeout = 5s) {
    HTTPRequest request;
    request.url = url;
    request.timeout = timeout;
    return request;
}

// value() throws if the text does not parse, so a mistyped literal fails the test loudly.
nz::URL parsed(const std::string& text) { return nz::URL::parse(text).value(); }

// Returns the kind of the thrown HTTPError. A success is itself a test failure and gives other.
HTTPError::Kind failureKind(const HTTPClient& client, const HTTPRequest& request, std::stop_token stop = {}) {
    try {
        client.perform(request, stop);
    } catch (const HTTPError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "the request succeeded";
    return HTTPError::Kind::other;
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
public:
    // Each call records the value it replaces, absent or not. Restoring in reverse order means a
    // name set twice ends at its value from before the first set.
    void set(const std::string& name, const std::string& value) {
        const char* old = ::getenv(name.c_str());
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What one handler saw, shared with the test thread.
struct Seen {
    // Handlers run on the server's threads, so every access goes through the mutex; all returns a
    // copy that can be read without the lock.
    std::mutex mutex;
    std::vector<httplib::Request> requests;
    void add(const httplib::Request& request) {
        std::lock_guard lock(mutex);
        requests.push_back(request);
    }
    std::vector<httplib::Request> all() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

}  // namespace

TEST(HTTPClientIntegrationTests, EveryStatusIsAResponse) {
    LocalHTTPServer server([](httplib::Server& routes) {
        // The status comes from the path, so one route serves every status in the list.
        routes.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            // The padded value shows that perform trims surrounding whitespace. The lookups below
            // show that names are stored in lower case and matched exactly.
            response.set_header("X-Custom-Header", " value ");
            response.set_content("body of " + std::string(request.matches[1]), "text/plain");
        });
    });
    const HTTPClient client;
    for (const int status : {200, 204, 299, 300, 401, 404, 500, 503}) {
        SCOPED_TRACE(status);
        const auto response = client.perform(get(server.url("/status/" + std::to_string(status))));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.header("x-custom-header"), "value");
        EXPECT_EQ(response.header("content-type"), "text/plain");
        EXPECT_EQ(response.header("X-Custom-Header"), std::nullopt) << "names are lower-cased";
        EXPECT_EQ(response.finalURL, server.url("/status/" + std::to_string(status)));
        // A 204 carries no body, so the body is checked only for the other statuses.
        if (status != 204) {
            EXPECT_EQ(response.body, "body of " + std::to_string(status));
        }
    }
}

TEST(HTTPClientIntegrationTests, SendsMethodHeadersAndBody) {
    Seen seen;
    LocalHTTPServer server([&](httplib::Server& routes) {
        const auto record = [&](const httplib::Request& request, httplib::Response& response) {
            seen.add(request);
            response.status = 200;
        };
        routes.Post("/echo", record);
        routes.Put("/echo", record);
        routes.Delete("/echo", record);
        routes.Get("/echo", record);
    });
    const HTTPClient client;

    HTTPRequest post = get(server.url("/echo"));
    post.method = "POST";
    post.headers = {{"Authorization", "Bearer secret-token"},
                    {"Accept", "application/json"},
                    {"Content-Type", "application/x-www-form-urlencoded"}};
    post.body = "client_id=abc&scope=repo";
    EXPECT_EQ(client.perform(post).status, 200);

    HTTPRequest put = post;
    put.method = "PUT";
    put.body = "replacement";
    EXPECT_EQ(client.perform(put).status, 200);

    HTTPRequest remove = get(server.url("/echo"));
    remove.method = "DELETE";
    EXPECT_EQ(client.perform(remove).status, 200);

    HTTPRequest plain = get(server.url("/echo"));
    EXPECT_EQ(client.perform(plain).status, 200);

    const auto requests = seen.all();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].get_header_value("Authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[0].get_header_value("Accept"), "application/json");
    EXPECT_EQ(requests[0].get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    // The body is sent without an Expect header, so no 100 Continue exchange comes before it.
    EXPECT_FALSE(requests[0].has_header("Expect"));
    EXPECT_EQ(requests[0].body, "client_id=abc&scope=repo");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, "replacement");
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[3].method, "GET");
    // Headers do not carry over from one request to the next: the plain GET was built fresh and
    // sends no Authorization.
    EXPECT_FALSE(requests[3].has_header("Authorization"));
}

TEST(HTTPClientIntegrationTests, RefusesHeaderLinesThatWouldSplit) {
    const HTTPClient client;
    // A CR LF inside a value, a space in a name, an empty name and an embedded NUL are each
    // refused with kind other. Getting other and not cannotConnect shows the request stopped
    // before any connection.
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"X-Injected", "a\r\nEvil: yes"}, {"Bad Name", "x"}, {"", "x"}, {"X-Nul", std::string("a\0b", 3)}}) {
        HTTPRequest request = get(parsed("http://127.0.0.1:9/"));
        request.headers = {header};
        EXPECT_EQ(failureKind(client, request), HTTPError::Kind::other) << header.first;
    }
}

TEST(HTTPClientIntegrationTests, SilentServerTimesOut) {
    nz::test::SilentLoopbackServer silent;
    const HTTPClient client;
    const auto started = std::chrono::steady_clock::now();
    // The 300 ms timeout runs against a server that never answers. The elapsed time must be at
    // least 250 ms and under 2 s, so the limit holds in both directions.
    EXPECT_EQ(failureKind(client, get(parsed("http://127.0.0.1:" + std::to_string(silent.port()) + "/health"), 300ms)),
              HTTPError::Kind::timedOut);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 2s);
}

TEST(HTTPClientIntegrationTests, StopTokenCancelsAWaitingRequest) {
    nz::test::SilentLoopbackServer silent;
    const HTTPClient client;
    // The 30 s timeout is far above the 1 s bound, so only the stop can end the request in time.
    const auto request = get(parsed("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), 30s);

    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureKind(client, request, source.get_token()), HTTPError::Kind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    // Already stopped: nothing is sent.
    EXPECT_EQ(failureKind(client, request, source.get_token()), HTTPError::Kind::cancelled);
}

TEST(HTTPClientIntegrationTests, RefusedConnectionCannotConnect) {
    // A port with no listener gives cannotConnect, which is kept apart from a timeout.
    nz::test::RefusingLoopbackPort dead;
    const HTTPClient client;
    EXPECT_EQ(failureKind(client, get(parsed("http://127.0.0.1:" + std::to_string(dead.port()) + "/"))),
              HTTPError::Kind::cannotConnect);
}

TEST(HTTPClientIntegrationTests, ProxyVariablesDoNotDivertLoopback) {
    LocalHTTPServer server([](httplib::Server& routes) {
        routes.Get("/health", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    });
    nz::test::RefusingLoopbackPort deadProxy;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(deadProxy.port());
    ScopedEnvironment environment;
    // Every proxy variable points at a port that refuses connections and no_proxy is empty, so a
    // request sent through a proxy would fail. Both loopback spellings must still go direct.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        environment.set(name, proxy);
    }
    environment.set("no_proxy", "");
    environment.set("NO_PROXY", "");

    const HTTPClient client;
    const auto port = std::to_string(server.port());
    for (const std::string& url : {"http://127.0.0.1:" + port + "/health", "http://localhost:" + port + "/health"}) {
        EXPECT_EQ(client.perform(get(parsed(url))).status, 204) << url;
    }
}

TEST(HTTPClientIntegrationTests, OtherHostsStillUseTheConfiguredProxy) {
    Seen seen;
    LocalHTTPServer proxy([&](httplib::Server& routes) {
        routes.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
            seen.add(request);
            response.status = 200;
        });
    });
    ScopedEnvironment environment;
    // Here the proxy is a live server. The Host header shows that a request for a non-loopback
    // name was sent to it with the target host intact.
    environment.set("http_proxy", proxy.origin());
    environment.set("no_proxy", "");
    environment.set("NO_PROXY", "");

    EXPECT_EQ(HTTPClient().perform(get(parsed("http://updates.example.invalid/manifest"))).status, 200);
    const auto requests = seen.all();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].get_header_value("Host"), "updates.example.invalid");
}

TEST(HTTPClientIntegrationTests, CredentialsStayWithTheFirstOrigin) {
    Seen seen;
    LocalHTTPServer other([&](httplib::Server& routes) {
        routes.Get("/end", [&](const httplib::Request& request, httplib::Response& response) {
            seen.add(request);
            response.status = 200;
        });
    });
    LocalHTTPServer server([&](httplib::Server& routes) {
        routes.Get("/end", [&](const httplib::Request& request, httplib::Response& response) {
            seen.add(request);
            response.status = 200;
        });
        routes.Get(R"(/to/(.*))", [&](const httplib::Request& request, httplib::Response& response) {
            const std::string target = request.matches[1];
            // same redirects to a path on the same origin and other-port to the second server.
            // Anything else goes to localhost on the same port, a different host name for the same
            // server.
            response.set_redirect(target == "same" ? "/end"
                                  : target == "other-port"
                                      ? other.origin() + "/end"
                                      : "http://localhost:" + std::to_string(request.local_port) + "/end");
        });
    });
    const HTTPClient client;
    const auto send = [&](const std::string& target) {
        HTTPRequest request = get(server.url("/to/" + target));
        request.headers = {{"Authorization", "Bearer secret-token"}, {"Cookie", "session=secret"}, {"X-Other", "kept"}};
        return client.perform(request);
    };

    struct Case {
        std::string target;
        bool credentialsKept;
        std::string finalURL;
    };
    const Case cases[] = {
        {"same", true, server.origin() + "/end"},
        {"other-host", false, "http://localhost:" + std::to_string(server.port()) + "/end"},  // 127.0.0.1 -> localhost
        {"other-port", false, other.origin() + "/end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto before = seen.all().size();
        const auto response = send(c.target);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.finalURL.absoluteString(), c.finalURL);
        const auto requests = seen.all();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& arrived = requests.back();
        EXPECT_EQ(arrived.has_header("Authorization"), c.credentialsKept);
        EXPECT_EQ(arrived.has_header("Cookie"), c.credentialsKept);
        // Authorization and Cookie are removed on a cross-origin redirect, while other headers
        // such as X-Other survive.
        EXPECT_EQ(arrived.get_header_value("X-Other"), "kept");
    }
}

TEST(HTTPClientIntegrationTests, RedirectsAreFollowedOnlyWhereAllowed) {
    LocalHTTPServer server([](httplib::Server& routes) {
        routes.Get("/loop",
                   [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/loop"); });
        routes.Get("/to-https", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("https://127.0.0.1:9/secure");
        });
        routes.Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("file:///etc/passwd");
        });
        routes.Get("/moved",
                   [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/end", 301); });
        routes.Get("/end", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("end", "text/plain");
        });
    });

    HTTPClientOptions httpOnly;
    httpOnly.allowedProtocols = "http";
    // A redirect to a scheme outside allowedProtocols, or to a file URL, gives insecureRedirect;
    // with maxRedirects at 3, a route that redirects to itself gives tooManyRedirects.
    EXPECT_EQ(failureKind(HTTPClient(httpOnly), get(server.url("/to-https"))), HTTPError::Kind::insecureRedirect);
    EXPECT_EQ(failureKind(HTTPClient(), get(server.url("/to-file"))), HTTPError::Kind::insecureRedirect);

    HTTPClientOptions few;
    few.maxRedirects = 3;
    EXPECT_EQ(failureKind(HTTPClient(few), get(server.url("/loop"))), HTTPError::Kind::tooManyRedirects);

    const auto followed = HTTPClient().perform(get(server.url("/moved")));
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "end");
    EXPECT_EQ(followed.finalURL, server.url("/end"));

    HTTPClientOptions notFollowing;
    notFollowing.followRedirects = false;
    // With following turned off, the 301 itself comes back with its Location, and finalURL stays
    // at the requested URL.
    const auto unfollowed = HTTPClient(notFollowing).perform(get(server.url("/moved")));
    EXPECT_EQ(unfollowed.status, 301);
    EXPECT_EQ(unfollowed.header("location"), "/end");
    EXPECT_EQ(unfollowed.finalURL, server.url("/moved"));
}

TEST(HTTPClientIntegrationTests, HttpsOnlyRefusesAnHttpURL) {
    Seen seen;
    LocalHTTPServer server([&](httplib::Server& routes) {
        routes.Get("/manifest", [&](const httplib::Request& request, httplib::Response& response) {
            seen.add(request);
            response.status = 200;
        });
    });
    HTTPClientOptions httpsOnly;
    httpsOnly.allowedProtocols = "https";
    // A starting URL outside allowedProtocols fails with other, and the server never sees a
    // request.
    EXPECT_EQ(failureKind(HTTPClient(httpsOnly), get(server.url("/manifest"))), HTTPError::Kind::other);
    EXPECT_TRUE(seen.all().empty());
}

TEST(HTTPClientIntegrationTests, BodyLimitHoldsForDeclaredAndStreamedLengths) {
    LocalHTTPServer server([](httplib::Server& routes) {
        routes.Get(R"(/declared/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            const auto size = std::stoul(request.matches[1]);
            response.set_content(std::string(size, 'x'), "application/octet-stream");
        });
        routes.Get(R"(/chunked/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            const auto size = std::stoul(request.matches[1]);
            response.set_chunked_content_provider(
                "application/octet-stream", [size](size_t offset, httplib::DataSink& sink) {
                    if (offset >= size) {
                        sink.done();
                        return true;
                    }
                    const std::string piece(std::min<std::size_t>(3, size - offset), 'y');
                    return sink.write(piece.data(), piece.size());
                });
        });
        // The provider writes 64 KiB pieces without end under a declared length of a billion
        // bytes.
        routes.Get("/declared-huge", [](const httplib::Request&, httplib::Response& response) {
            // Declares far more than the limit and would take long to send.
            response.set_content_provider(1'000'000'000, "application/octet-stream",
                                          [](size_t, size_t, httplib::DataSink& sink) {
                                              const std::string piece(65536, 'z');
                                              return sink.write(piece.data(), piece.size());
                                          });
        });
    });
    HTTPClientOptions limited;
    limited.maxBodyBytes = 10;
    const HTTPClient client(limited);

    EXPECT_EQ(client.perform(get(server.url("/declared/10"))).body, std::string(10, 'x'));
    EXPECT_EQ(client.perform(get(server.url("/chunked/10"))).body, std::string(10, 'y'));
    EXPECT_EQ(failureKind(client, get(server.url("/declared/11"))), HTTPError::Kind::responseTooLarge);
    EXPECT_EQ(failureKind(client, get(server.url("/chunked/11"))), HTTPError::Kind::responseTooLarge);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureKind(client, get(server.url("/declared-huge"), 20s)), HTTPError::Kind::responseTooLarge);
    // The 2 s bound against a 20 s timeout shows that the refusal comes from the declared length,
    // not from reading the body.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HTTPClientIntegrationTests, DiscardedBodyIsReadToItsEndButNotKept) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    nz::test::StreamingBodyServer server;
    HTTPClientOptions options;
    options.discardBody = true;
    const HTTPClient client(options);

    // The whole 256 MiB must be read through; the 120 s timeout leaves room for that.
    const auto response = client.perform(get(server.url(256 * mebibyte), 120s));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(server.waitUntilSent(256 * mebibyte));
    EXPECT_EQ(server.bytesSent(), 256 * mebibyte);
    // Memory growing by less than 32 MiB shows the body was not collected.
    EXPECT_LT(server.memoryGrowth(), 32 * mebibyte);

    // The limit still counts what arrives.
    options.maxBodyBytes = 10;
    // With a limit of 10, eleven bytes fail and ten succeed, just as when the body is kept.
    EXPECT_EQ(failureKind(HTTPClient(options), get(server.url(11))), HTTPError::Kind::responseTooLarge);
    EXPECT_EQ(HTTPClient(options).perform(get(server.url(10))).status, 200);
}

TEST(HTTPClientIntegrationTests, IPv6LoopbackHost) {
    std::unique_ptr<LocalHTTPServer> server;
    // Building the server on ::1 throws where there is no IPv6 loopback, and the test is then
    // skipped rather than failed.
    try {
        server = std::make_unique<LocalHTTPServer>(
            [](httplib::Server& routes) {
                routes.Get("/health",
                           [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
            },
            "::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    nz::test::RefusingLoopbackPort deadProxy;
    ScopedEnvironment environment;
    // A dead http_proxy with no exclusion must still not catch the ::1 host, which url.host()
    // reports without brackets.
    environment.set("http_proxy", "http://127.0.0.1:" + std::to_string(deadProxy.port()));
    environment.set("no_proxy", "");
    const auto url = server->url("/health");
    EXPECT_EQ(url.host(), "::1");
    EXPECT_EQ(HTTPClient().perform(get(url)).status, 204);
}
