#pragma once

#include <cstdint>

namespace nz::test {

// A TCP port on 127.0.0.1 that completes connections (the kernel's backlog accepts them) but
// never reads or answers: requests to it hang until the client gives up.
class SilentLoopbackServer {
public:
    SilentLoopbackServer();
    ~SilentLoopbackServer();
    SilentLoopbackServer(const SilentLoopbackServer&) = delete;
    SilentLoopbackServer& operator=(const SilentLoopbackServer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 held bound but not listening, so connections to it are refused for as long
// as the object lives (a "dead" port that no parallel test can take).
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort();
    ~RefusingLoopbackPort();
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago (bound, read back and closed).
std::uint16_t freeLoopbackPort();

}  // namespace nz::test
