#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace nz::test {

// A cpp-httplib server bound to an ephemeral port and accepting on its own thread.
struct BackgroundServing {
    int port = -1;
    std::thread thread;
};

// Binds server to an ephemeral port on host and runs its accept loop on a new thread. Returns only
// once the loop runs: stop() is a no-op before that, so a server stopped too early would never end.
// Clients may connect at once (the socket listens from the bind). Throws with `what` in the text.
BackgroundServing serveInBackground(httplib::Server& server, const std::string& host, const std::string& what);

}  // namespace nz::test
