#include "LoopbackSockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nz::test {

namespace {

// A TCP socket bound to 127.0.0.1 on an ephemeral port; returns the descriptor and the port.
int boundLoopbackSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0, left by value-initialising address, asks bind for an ephemeral port, which
    // getsockname then reads back into address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved before close, which may overwrite it.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind: ") + std::strerror(error));
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

SilentLoopbackServer::SilentLoopbackServer() {
    fd_ = boundLoopbackSocket(port_);
    // A backlog of 64 lets that many connections complete without any accept.
    if (::listen(fd_, 64) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("listen: ") + std::strerror(error));
    }
}

SilentLoopbackServer::~SilentLoopbackServer() { ::close(fd_); }

RefusingLoopbackPort::RefusingLoopbackPort() { fd_ = boundLoopbackSocket(port_); }

RefusingLoopbackPort::~RefusingLoopbackPort() { ::close(fd_); }

std::uint16_t freeLoopbackPort() {
    // The port is only known to be free when it is read: once the socket closes, anything may bind
    // it before the caller does.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace nz::test
