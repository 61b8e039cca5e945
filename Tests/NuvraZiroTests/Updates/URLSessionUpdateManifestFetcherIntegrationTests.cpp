#include "Updates/URLSessionUpdateManifestFetcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "LocalHTTPServer.hpp"
#include "LocalHTTPSServer.hpp"
#include "Support/Sleep.hpp"
#include "TemporaryDirectory.hpp"
#include "TestCertificateAuthority.hpp"
#include "Updates/ManualUpdateError.hpp"

namespace nz {
namespace {

using namespace std::chrono;
using Bytes = std::vector<std::uint8_t>;
using Case = ManualUpdateError::Case;
using Outcome = std::variant<Bytes, Case>;

constexpr std::int64_t limit = 65'536;

std::string describe(const Outcome& outcome) {
    if (const auto* bytes = std::get_if<Bytes>(&outcome)) return std::to_string(bytes->size()) + " bytes";
    return ManualUpdateError(std::get<Case>(outcome)).description();
}

class URLSessionUpdateManifestFetcherIntegrationTests : public ::testing::Test {
protected:
    test::TemporaryDirectory directory{"nz-update-fetch"};
    test::TestCertificateAuthority authority{directory.path(), {"127.0.0.1", "localhost"}};
    std::atomic<int> plainRequests{0};
    test::LocalHTTPServer plainServer{[this](httplib::Server& routes) {
        routes.Get("/manifest", [this](const httplib::Request&, httplib::Response& response) {
            ++plainRequests;
            response.set_content("{}", "application/json");
        });
    }};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seenRequests;  // method, Accept header

    std::unique_ptr<test::LocalHTTPSServer> server =
        std::make_unique<test::LocalHTTPSServer>(authority, [this](httplib::SSLServer& routes, std::stop_token stop) {
            routes.Get("/manifest", [this](const httplib::Request& request, httplib::Response& response) {
                {
                    std::lock_guard lock(mutex);
                    seenRequests.emplace_back(request.method, request.get_header_value("Accept"));
                }
                response.set_content(R"({"schemaVersion":1})", "application/json");
            });
            routes.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
                response.status = std::stoi(request.matches[1]);
                if (response.status != 204) response.set_content("{}", "application/json");
            });
            routes.Get("/empty", [](const httplib::Request&, httplib::Response& response) {
                response.set_content("", "application/json");
            });
            // "?status=" picks another status for the same body.
            routes.Get(R"(/declared/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
                if (request.has_param("status")) response.status = std::stoi(request.get_param_value("status"));
                response.set_content(std::string(std::stoul(request.matches[1]), 'x'), "application/json");
            });
            routes.Get(R"(/undeclared/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
                if (request.has_param("status")) response.status = std::stoi(request.get_param_value("status"));
                auto remaining = std::make_shared<std::size_t>(std::stoul(request.matches[1]));
                response.set_chunked_content_provider(
                    "application/json", [remaining](std::size_t, httplib::DataSink& sink) {
                        const std::size_t chunk = std::min<std::size_t>(*remaining, 4096);
                        if (chunk > 0) {
                            const std::string data(chunk, 'x');
                            sink.write(data.data(), data.size());
                            *remaining -= chunk;
                        }
                        if (*remaining == 0) sink.done();
                        return true;
                    });
            });
            // Declares a length over the limit, then never sends the body.
            routes.Get("/declared-then-silent", [stop](const httplib::Request&, httplib::Response& response) {
                response.set_content_provider(limit + 1, "application/json",
                                              [stop](std::size_t, std::size_t, httplib::DataSink&) {
                                                  sleepFor(seconds(20), stop);
                                                  return false;
                                              });
            });
            routes.Get("/silent", [stop](const httplib::Request&, httplib::Response& response) {
                sleepFor(seconds(20), stop);
                response.set_content("{}", "application/json");
            });
            routes.Get("/to-http", [this](const httplib::Request&, httplib::Response& response) {
                response.set_redirect(plainServer.origin() + "/manifest");
            });
            // A redirect whose own body is over the limit: only the final answer counts.
            routes.Get("/to-https-heavy", [](const httplib::Request&, httplib::Response& response) {
                response.set_redirect("/manifest");
                response.set_content(std::string(limit + 1, 'x'), "text/html");
            });
            routes.Get("/to-https", [](const httplib::Request&, httplib::Response& response) {
                response.set_redirect("/manifest");
            });
        });

    URLSessionUpdateManifestFetcher fetcher(
        milliseconds timeout = URLSessionUpdateManifestFetcher::requestTimeout) const {
        HTTPClientOptions options;
        options.caFile = authority.caFile().string();
        return URLSessionUpdateManifestFetcher(HTTPClient(options), timeout);
    }

    static Outcome fetch(URLSessionUpdateManifestFetcher fetcher, const URL& url, std::int64_t maximum = limit,
                         std::stop_token stop = {}) {
        try {
            return fetcher.fetchManifest(url, maximum, stop);
        } catch (const ManualUpdateError& error) {
            return error.errorCase();
        }
    }
    Outcome fetch(std::string_view path, std::int64_t maximum = limit) const {
        return fetch(fetcher(), server->url(path), maximum);
    }
};

TEST_F(URLSessionUpdateManifestFetcherIntegrationTests, ReturnsTheBodyOfA200AnswerToOneGET) {
    EXPECT_EQ(fetch("/manifest"), Outcome(Bytes{'{', '"', 's', 'c', 'h', 'e', 'm', 'a', 'V', 'e', 'r', 's', 'i', 'o',
                                                'n', '"', ':', '1', '}'}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(seenRequests.size(), 1u);
    EXPECT_EQ(seenRequests[0].first, "GET");
    EXPECT_EQ(seenRequests[0].second, "application/json");
}

TEST_F(URLSessionUpdateManifestFetcherIntegrationTests, RefusesEveryOtherStatusAndAnEmptyBody) {
    for (const int status : {201, 204, 304, 400, 404, 500, 503}) {
        EXPECT_EQ(describe(fetch("/status/" + std::to_string(status))), describe(Case::invalidResponse)) << status;
    }
    EXPECT_EQ(fetch("/status/200"), Outcome(Bytes{'{', '}'}));
    EXPECT_EQ(fetch("/empty"), Outcome(Case::invalidResponse));
}

TEST_F(URLSessionUpdateManifestFetcherIntegrationTests, TheStatusDecidesBeforeTheSize) {
    const std::string oversize = std::to_string(limit + 1);
    for (const std::string route : {"/declared/", "/undeclared/"}) {
        for (const int status : {404, 500}) {
            EXPECT_EQ(describe(fetch(route + oversize + "?status=" + std::to_string(status))),
                      describe(Case::invalidResponse))
                << route << status;
        }
        EXPECT_EQ(fetch(route + oversize + "?status=200"), Outcome(Case::manifestTooLarge)) << route;
    }
}

TEST_F(URLSessionUpdateManifestFetcherIntegrationTests, FollowsRedirectsOnlyOverHTTPS) {
    EXPECT_EQ(fetch("/to-https"), fetch("/manifest"));
    EXPECT_EQ(describe(fetch("/to-https-heavy")), describe(fetch("/manifest")));
    EXPECT_EQ(fetch("/to-http"), Outcome(Case::invalidResponse));
    EXPECT_EQ(plainRequests.load(), 0);  // nothing went out in the clear
    EXPECT_EQ(fetch(fetcher(), plainServer.url("/manifest")), Outcome(Case::invalidResponse));
    EXPECT_EQ(plainRequests.load(), 0);
}

TEST_F(URLSessionUpdateManifestFetcherIntegrationTests, AcceptsExactlyTheByteLimit) {
    for (const std::string route : {"/declared/", "/undeclared/"}) {
        const auto accepted = fetch(route + std::to_string(limit));
        ASSERT_TRUE(std::holds_alternative<Bytes>(accepted)) << route << describe(accepted);
        EXPECT_EQ(std::get<Bytes>(accepted).size(), static_cast<std::size_t>(limit));
        EXPECT_EQ(fetch(route + std::to_string(limit + 1)), Outcome(Case::manifestTooLarge)) << route;
        EXPECT_EQ(fetch(route + "100", 99), Outcome(Case::manifestTooLarge)) << route;
        EXPECT_EQ(describe(fetch(route + "99", 99)), "99 bytes") << route;
    }
}

TEST_F(URLSessionUpdateManifestFetcherIntegrationTests, RefusesADeclaredOversizeLengthBeforeTheBody) {
    // The body never comes: only a refusal on the declared length ends this before the timeout.
    const auto start = steady_clock::now();
    EXPECT_EQ(fetch("/declared-then-silent"), Outcome(Case::manifestTooLarge));
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST_F(URLSessionUpdateManifestFetcherIntegrationTests, ALimitBelowOneSendsNoRequest) {
    EXPECT_EQ(fetch("/manifest", 0), Outcome(Case::invalidResponse));
    EXPECT_EQ(fetch("/manifest", -1), Outcome(Case::invalidResponse));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seenRequests.empty());
}

TEST_F(URLSessionUpdateManifestFetcherIntegrationTests, TransportFailuresAreNetworkFailures) {
    const auto start = steady_clock::now();
    EXPECT_EQ(fetch(fetcher(milliseconds(500)), server->url("/silent")), Outcome(Case::networkFailure));
    EXPECT_LT(steady_clock::now() - start, seconds(5));

    // A certificate the system does not trust.
    EXPECT_EQ(fetch(URLSessionUpdateManifestFetcher(), server->url("/manifest")), Outcome(Case::networkFailure));

    // Nobody listening any more.
    const URL gone = server->url("/manifest");
    server.reset();
    EXPECT_EQ(fetch(fetcher(milliseconds(2000)), gone), Outcome(Case::networkFailure));
}

TEST_F(URLSessionUpdateManifestFetcherIntegrationTests, AStopEndsTheWaitAsANetworkFailure) {
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(milliseconds(300));
        stop.request_stop();
    });
    const auto start = steady_clock::now();
    EXPECT_EQ(fetch(fetcher(), server->url("/silent"), limit, stop.get_token()), Outcome(Case::networkFailure));
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace nz
