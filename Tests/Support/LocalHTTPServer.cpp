/*
 * Plain-HTTP counterpart of the HTTPS helper. Routes are registered, then serveInBackground starts
 * serving on host_ and reports the port. The destructor stops the server before joining its
 * thread.
 */
#include "LocalHTTPServer.hpp"

#include <stdexcept>

#include "BackgroundServing.hpp"

namespace nz::test {

LocalHTTPServer::LocalHTTPServer(const std::function<void(httplib::Server&)>& routes, std::string host)
    : host_(std::move(host)) {
    routes(server_);
    auto serving = serveInBackground(server_, host_, "the test HTTP server");
    port_ = serving.port;
    thread_ = std::move(serving.thread);
}

LocalHTTPServer::~LocalHTTPServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string LocalHTTPServer::origin() const {
    // Any colon marks an IPv6 literal, so a host of "::1" appears as "[::1]" in the origin.
    const bool ipv6 = host_.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

nz::URL LocalHTTPServer::url(std::string_view path) const {
    auto parsed = nz::URL::parse(origin() + std::string(path));
    if (!parsed) throw std::invalid_argument("not a URL path: " + std::string(path));
    return *parsed;
}

}  // namespace nz::test
