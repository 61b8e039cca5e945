// Stand-in for the runtime entry of the embedded runtime image (/usr/local/bin/nuvra-code-runtime).
// Linked statically, it runs inside the test image, which holds no C++ libraries.
//
// It refuses to start unless the runtime environment contract is complete: every contract
// variable set and non-empty, and a non-empty bearer token in the one-time file named by
// NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE. The token is read once at start, since the app removes the
// file as soon as the runtime is healthy. It then listens on HOST:PORT and answers GET /health
// with 200 for exactly "Authorization: Bearer <token>" and 401 otherwise; any other path is 404.
// Exit statuses: 2 for an incomplete environment or no token, 3 when it cannot listen.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr std::array requiredVariables{
    "HOST",
    "PORT",
    "WORKSPACE",
    "NUVRA_ZIRO_AUTH_MODE",
    "NUVRA_ZIRO_RUNTIME_HOME",
    "CODEX_HOME",
    "NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE",
    "NUVRA_ZIRO_DELIVERY_CREDENTIAL_FILE",
    "NUVRA_ZIRO_RUNTIME_STATE",
    "NUVRA_ZIRO_RUNTIME_WORK_ROOT",
    "NUVRA_ZIRO_DELIVERY_MODE",
};

constexpr std::size_t maximumRequestHeadBytes = 16 * 1024;

[[noreturn]] void refuse(const std::string& reason) {
    std::cerr << "nuvra-code-runtime: " << reason << std::endl;
    std::exit(2);
}

std::string readToken(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse("cannot read the bootstrap file");
    std::string token;
    std::getline(file, token);
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.empty()) refuse("the bootstrap file holds no token");
    return token;
}

std::string lowered(std::string text) {
    for (auto& character : text) {
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    return text;
}

// The request head (up to the empty line), or nothing when the peer sends no complete head.
std::string readHead(int connection) {
    std::string head;
    std::array<char, 2048> buffer{};
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > maximumRequestHeadBytes) return {};
        const auto count = ::read(connection, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return {};
        head.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return head.substr(0, head.find("\r\n\r\n"));
}

int statusFor(const std::string& head, const std::string& token) {
    std::istringstream lines(head);
    std::string requestLine;
    std::getline(lines, requestLine);
    if (!requestLine.empty() && requestLine.back() == '\r') requestLine.pop_back();
    std::istringstream words(requestLine);
    std::string method, target;
    words >> method >> target;
    const auto path = target.substr(0, target.find('?'));
    if (path != "/health") return 404;
    if (method != "GET") return 405;
    bool authorized = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos || lowered(line.substr(0, colon)) != "authorization") continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        authorized = value == "Bearer " + token;
    }
    return authorized ? 200 : 401;
}

void answer(int connection, int status) {
    const char* reason = status == 200   ? "OK"
                         : status == 401 ? "Unauthorized"
                         : status == 404 ? "Not Found"
                                         : "Method Not Allowed";
    const std::string body = status == 200 ? "{\"status\":\"ok\"}" : "{\"error\":\"" + std::string(reason) + "\"}";
    const auto response = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
    std::string_view rest = response;
    while (!rest.empty()) {
        const auto written = ::write(connection, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

int main() {
    for (const auto* name : requiredVariables) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') refuse(std::string("the environment lacks ") + name);
    }
    const std::string host = std::getenv("HOST");
    const auto port = std::atoi(std::getenv("PORT"));
    if (port <= 0 || port > 65535) refuse("PORT is not a port");
    const auto token = readToken(std::getenv("NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE"));

    std::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (listener < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::cerr << "nuvra-code-runtime: cannot listen on " << host << ":" << port << ": " << std::strerror(errno)
                  << std::endl;
        return 3;
    }
    std::cout << "nuvra-code-runtime: listening on " << host << ":" << port << std::endl;

    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // One slow peer must not hold the health checks of the app for long.
        const timeval timeout{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const auto head = readHead(connection);
        if (!head.empty()) answer(connection, statusFor(head, token));
        ::close(connection);
    }
}
