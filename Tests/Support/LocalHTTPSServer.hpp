#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "Support/URL.hpp"
#include "TestCertificateAuthority.hpp"

namespace nz::test {

// A real HTTPS server on 127.0.0.1 and an ephemeral port, with a certificate issued by the
// given test CA (trust it through the CA's caFile()). Routes are set up by the given function
// before the server starts; it serves on a background thread until destroyed.
//
// Handlers that must hang (timeouts, a body that never comes) wait on stopToken(): it is
// requested first when the server is destroyed, so that the server can shut down.
class LocalHTTPSServer {
public:
    LocalHTTPSServer(const TestCertificateAuthority& authority,
                     const std::function<void(httplib::SSLServer&, std::stop_token)>& routes);
    ~LocalHTTPSServer();
    LocalHTTPSServer(const LocalHTTPSServer&) = delete;
    LocalHTTPSServer& operator=(const LocalHTTPSServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>".
    std::string origin() const;
    // The origin followed by an absolute path ("/update.json").
    nz::URL url(std::string_view path) const;

private:
    std::stop_source stopSource_;
    httplib::SSLServer server_;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace nz::test
