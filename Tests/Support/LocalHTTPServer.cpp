#include "LocalHTTPServer.hpp"

#include <chrono>
#include <stdexcept>

namespace nz::test {

LocalHTTPServer::LocalHTTPServer(const std::function<void(httplib::Server&)>& routes, std::string host)
    : host_(std::move(host)) {
    routes(server_);
    // Short keep-alive so that stopping does not wait for idle client connections.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("the test HTTP server could not bind to " + host_);
    thread_ = std::thread([this] {
        server_.listen_after_bind();
        listenEnded_ = true;
    });
    // stop() is a no-op until the accept loop runs, so a server stopped too early would never
    // end: wait for the loop (clients could already connect, the socket listens since the bind).
    while (!server_.is_running()) {
        if (listenEnded_) {
            thread_.join();
            throw std::runtime_error("the test HTTP server could not serve on " + host_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LocalHTTPServer::~LocalHTTPServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string LocalHTTPServer::origin() const {
    const bool ipv6 = host_.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

nz::URL LocalHTTPServer::url(std::string_view path) const {
    auto parsed = nz::URL::parse(origin() + std::string(path));
    if (!parsed) throw std::invalid_argument("not a URL path: " + std::string(path));
    return *parsed;
}

}  // namespace nz::test
