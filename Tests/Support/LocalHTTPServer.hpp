#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "Support/URL.hpp"

namespace nz::test {

// A real HTTP server on a loopback address and an ephemeral port, for tests of anything that
// speaks HTTP (health checks, GitHub's device flow, the update fetch). The routes are set up by
// the given function before the server starts; it serves on a background thread until destroyed.
//
//   LocalHTTPServer server([](httplib::Server& routes) {
//       routes.Get("/health", [](const httplib::Request&, httplib::Response& response) {
//           response.status = 204;
//       });
//   });
//   auto url = server.url("/health");  // http://127.0.0.1:<port>/health
//
// Handlers run on the server's worker threads: guard what they share with the test.
class LocalHTTPServer {
public:
    explicit LocalHTTPServer(const std::function<void(httplib::Server&)>& routes, std::string host = "127.0.0.1");
    ~LocalHTTPServer();
    LocalHTTPServer(const LocalHTTPServer&) = delete;
    LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return host_; }
    // "http://<host>:<port>", with brackets around an IPv6 host.
    std::string origin() const;
    // The origin followed by an absolute path ("/health").
    nz::URL url(std::string_view path) const;

private:
    httplib::Server server_;
    std::string host_;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace nz::test
