/*
 * Runs an HTTPS test server. Routes are installed before serving starts on a background thread.
 * The destructor first requests a stop on the token handed to the handlers, then stops the server
 * and joins its thread, so handlers blocked on that token can return and shutdown can finish.
 */
#include "LocalHTTPSServer.hpp"

#include <stdexcept>

#include "BackgroundServing.hpp"

namespace nz::test {

LocalHTTPSServer::LocalHTTPSServer(const TestCertificateAuthority& authority,
                                   const std::function<void(httplib::SSLServer&, std::stop_token)>& routes)
    : server_(authority.serverCertificate(), authority.serverKey()) {
    // An invalid server means the certificate or key failed to load; throwing here keeps it from
    // starting with nothing usable.
    if (!server_.is_valid()) throw std::runtime_error("the test HTTPS server could not load its certificate");
    // The routes get the token before serving begins, so every handler can wait on it.
    routes(server_, stopSource_.get_token());
    auto serving = serveInBackground(server_, "127.0.0.1", "the test HTTPS server");
    port_ = serving.port;
    thread_ = std::move(serving.thread);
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
