/*
 * Starts a cpp-httplib server's accept loop on its own thread and returns only once it is running,
 * or throws if binding or listening fails.
 */
#include "BackgroundServing.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace nz::test {

BackgroundServing serveInBackground(httplib::Server& server, const std::string& host, const std::string& what) {
    // Short keep-alive so that stopping does not wait for idle client connections.
    server.set_keep_alive_timeout(1);
    BackgroundServing serving;
    serving.port = server.bind_to_any_port(host);
    if (serving.port <= 0) throw std::runtime_error(what + " could not bind to " + host);
    // Shared with the thread so that the flag outlives this frame even after serving is returned.
    auto listenEnded = std::make_shared<std::atomic<bool>>(false);
    serving.thread = std::thread([&server, listenEnded] {
        server.listen_after_bind();
        *listenEnded = true;
    });
    // Polls every millisecond. If listen_after_bind returned before the server ever ran, the loop
    // joins that thread and throws instead of waiting forever.
    while (!server.is_running()) {
        if (*listenEnded) {
            serving.thread.join();
            throw std::runtime_error(what + " could not serve on " + host);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return serving;
}

}  // namespace nz::test
