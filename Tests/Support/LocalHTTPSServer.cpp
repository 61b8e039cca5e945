#include "LocalHTTPSServer.hpp"

#include <chrono>
#include <stdexcept>

namespace nz::test {

LocalHTTPSServer::LocalHTTPSServer(const TestCertificateAuthority& authority,
                                   const std::function<void(httplib::SSLServer&, std::stop_token)>& routes)
    : server_(authority.serverCertificate(), authority.serverKey()) {
    if (!server_.is_valid()) throw std::runtime_error("the test HTTPS server could not load its certificate");
    routes(server_, stopSource_.get_token());
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test HTTPS server could not bind to 127.0.0.1");
    // The socket already listens: clients may connect before the thread runs. A stop() before
    // the accept loop runs would be lost, so the constructor returns only once it runs.
    thread_ = std::thread([this] {
        server_.listen_after_bind();
        listenEnded_ = true;
    });
    while (!server_.is_running()) {
        if (listenEnded_) {
            thread_.join();
            throw std::runtime_error("the test HTTPS server could not serve on 127.0.0.1");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LocalHTTPSServer::~LocalHTTPSServer() {
    stopSource_.request_stop();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string LocalHTTPSServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

nz::URL LocalHTTPSServer::url(std::string_view path) const {
    auto parsed = nz::URL::parse(origin() + std::string(path));
    if (!parsed) throw std::invalid_argument("not a URL path: " + std::string(path));
    return *parsed;
}

}  // namespace nz::test
