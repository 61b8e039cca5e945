// Stand-in for the runtime (the Workbench server inside the runtime image, or the runtime helper
// of the managed road). It listens on HOST:PORT, takes its bearer token from the one-time file
// named by NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE or else from standard input up to the line feed,
// answers GET /health with 200 for exactly "Bearer <token>" and 401 otherwise, and serves a small
// Workbench page at GET / that talks to the app through its page bridge.
//
// Behaviour switches (the environment is the runtime's contract, so switches are arguments):
//   --exit STATUS             print the requested lines, then exit with STATUS without listening
//   --exit-delay SECONDS      with --exit: listen first and exit with STATUS after this delay
//   --healthy-after SECONDS   answer /health with 503 (for the right token) until then
//   --never-healthy           answer /health with 503 (for the right token) forever
//   --ignore-sigterm          keep running when asked to terminate (SIGTERM and SIGINT)
//   --stdout LINE             print LINE on standard output (repeatable), right after the
//                             "listening" line, or before exiting with --exit
//   --stderr LINE             the same on standard error, after the --stdout lines
//   --dump FILE               write a JSON record of arguments, environment, standard input
//                             (read to its end when the token came from it), token source,
//                             token, process id and working directory, before listening
//   --log-requests            print one line per request ("GET /health 200 authorized")
// Started without arguments, it takes them from the file "<argv[0]>.arguments" when there is
// one, one argument per line, so that a helper that is given no arguments can be switched too.
// Exit statuses: 0 after SIGTERM/SIGINT, 2 for bad arguments or no token, 3 when it cannot listen.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::optional<int> exitStatus;
    double exitDelay = 0;
    double healthyAfter = 0;
    bool neverHealthy = false;
    bool ignoreTermination = false;
    std::vector<std::string> standardOutputLines;
    std::vector<std::string> standardErrorLines;
    std::optional<std::string> dumpFile;
    bool logRequests = false;
};

[[noreturn]] void usage(const std::string& message) {
    std::cerr << "fake-runtime: " << message << std::endl;
    std::exit(2);
}

Options parse(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const auto& argument = arguments[index];
        auto value = [&]() -> std::string {
            if (index + 1 >= arguments.size()) usage("missing value for " + argument);
            return arguments[++index];
        };
        try {
            if (argument == "--exit") options.exitStatus = std::stoi(value());
            else if (argument == "--exit-delay") options.exitDelay = std::stod(value());
            else if (argument == "--healthy-after") options.healthyAfter = std::stod(value());
            else if (argument == "--never-healthy") options.neverHealthy = true;
            else if (argument == "--ignore-sigterm") options.ignoreTermination = true;
            else if (argument == "--stdout") options.standardOutputLines.push_back(value());
            else if (argument == "--stderr") options.standardErrorLines.push_back(value());
            else if (argument == "--dump") options.dumpFile = value();
            else if (argument == "--log-requests") options.logRequests = true;
            else usage("unknown argument " + argument);
        } catch (const std::logic_error&) {
            usage("bad value for " + argument);
        }
    }
    return options;
}

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) result.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return result;
}

std::string readToEnd(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

// Standard input up to and including the first line feed, read byte by byte so nothing after
// it is taken.
std::string readLine(int fd) {
    std::string line;
    char byte;
    for (;;) {
        const ssize_t count = ::read(fd, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        line.push_back(byte);
        if (byte == '\n') break;
    }
    return line;
}

const char* workbenchPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Workbench</title>
<style>
  body { font-family: sans-serif; margin: 2em; }
  button { margin-right: 1em; }
  output { display: block; margin: 0.5em 0; font-family: monospace; }
</style>
</head>
<body>
<h1 id="title">Workbench</h1>
<p id="authorization">%AUTHORIZATION%</p>
<button id="choose" onclick="nzSend('choose')">Choose repository</button>
<button id="connect-github" onclick="nzSend('connect-github')">Connect GitHub</button>
<button id="unknown" onclick="nzSend('unknown-action')">Unknown request</button>
<p>
<a id="again" href="/?again">Open the Workbench again</a>
<a id="away" href="/">Elsewhere</a>
<a id="away-window" href="/" target="_blank">Elsewhere in a new window</a>
</p>
<output id="choose-result"></output>
<output id="connect-github-result"></output>
<output id="other-result"></output>
<script>
// Sends one request over the app's page bridge and shows the reply (or its error) in the page
// and in the title, where a test can read it.
function nzSend(action) {
  const target = document.getElementById(
      action === 'choose' || action === 'connect-github' ? action + '-result' : 'other-result');
  let bridge;
  try {
    bridge = window.webkit.messageHandlers.nuvraZiroWorkspace;
  } catch (error) {
    bridge = undefined;
  }
  if (!bridge) {
    target.textContent = 'error: no bridge';
    document.title = action + ': error: no bridge';
    return Promise.resolve(null);
  }
  return bridge.postMessage({action: action}).then(function (reply) {
    const text = reply === null || reply === undefined ? 'null' : String(reply);
    target.textContent = text;
    document.title = action + ': ' + text;
    return reply;
  }, function (error) {
    const text = 'error: ' + (error && error.message ? error.message : String(error));
    target.textContent = text;
    document.title = action + ': ' + text;
    return null;
  });
}
</script>
</body>
</html>
)HTML";

std::vector<std::string> argumentsFromFile(const std::string& executable) {
    std::vector<std::string> arguments;
    std::ifstream input(executable + ".arguments");
    for (std::string line; std::getline(input, line);) arguments.push_back(line);
    return arguments;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments =
        argc == 1 ? argumentsFromFile(argv[0]) : std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    const Options options = parse(arguments);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto started = Clock::now();

    // SIGTERM and SIGINT are taken by a waiting thread (not a handler), which stops the server.
    sigset_t terminationSignals;
    sigemptyset(&terminationSignals);
    sigaddset(&terminationSignals, SIGTERM);
    sigaddset(&terminationSignals, SIGINT);
    if (options.ignoreTermination) {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
    } else {
        pthread_sigmask(SIG_BLOCK, &terminationSignals, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    // The requested lines come last (after the "listening" line when it listens), so that they
    // are the runtime's most recent output.
    auto printRequestedLines = [&options] {
        for (const auto& line : options.standardOutputLines) std::cout << line << '\n';
        std::cout << std::flush;
        for (const auto& line : options.standardErrorLines) std::cerr << line << '\n';
    };
    if (options.exitStatus && options.exitDelay <= 0) {
        printRequestedLines();
        return *options.exitStatus;
    }

    const auto env = environment();
    std::string token;
    std::string tokenSource;
    std::optional<std::string> standardInput;
    std::optional<std::string> credentials;
    if (auto file = env.find("NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE"); file != env.end()) {
        std::ifstream input(file->second, std::ios::binary);
        if (!input) usage("cannot read the bootstrap file");
        token.assign(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
        tokenSource = "file";
    } else {
        token = readLine(STDIN_FILENO);
        standardInput = token;
        tokenSource = "stdin";
    }
    if (!token.empty() && token.back() == '\n') token.pop_back();
    if (token.empty()) usage("no bearer token");
    if (auto file = env.find("NUVRA_ZIRO_DELIVERY_CREDENTIAL_FILE"); file != env.end()) {
        std::ifstream input(file->second, std::ios::binary);
        if (input) credentials.emplace(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
    }

    if (options.dumpFile) {
        if (standardInput) *standardInput += readToEnd(STDIN_FILENO);
        const nlohmann::json dump{
            {"arguments", arguments},
            {"environment", env},
            {"standardInput", standardInput ? nlohmann::json(*standardInput) : nlohmann::json(nullptr)},
            {"tokenSource", tokenSource},
            {"token", token},
            {"credentials", credentials ? nlohmann::json(*credentials) : nlohmann::json(nullptr)},
            {"pid", ::getpid()},
            {"workingDirectory", std::filesystem::current_path().string()},
        };
        const std::string temporary = *options.dumpFile + ".tmp";
        { std::ofstream(temporary) << dump.dump(2) << '\n'; }
        std::filesystem::rename(temporary, *options.dumpFile);
    }

    std::string host = env.count("HOST") ? env.at("HOST") : "127.0.0.1";
    // Tests never listen beyond loopback.
    if (host != "localhost" && host != "::1" && !host.starts_with("127.")) host = "127.0.0.1";
    const int port = env.count("PORT") ? std::atoi(env.at("PORT").c_str()) : 0;
    if (port <= 0 || port > 65535) usage("PORT is missing or invalid");

    httplib::Server server;
    const std::string expected = "Bearer " + token;
    auto healthy = [&] {
        if (options.neverHealthy) return false;
        return Clock::now() - started >= std::chrono::duration<double>(options.healthyAfter);
    };
    server.Get("/health", [&](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Authorization") != expected) {
            response.status = 401;
            response.set_content("unauthorized\n", "text/plain");
        } else if (!healthy()) {
            response.status = 503;
            response.set_content("starting\n", "text/plain");
        } else {
            response.status = 200;
            response.set_content("ok\n", "text/plain");
        }
    });
    server.Get("/", [&](const httplib::Request& request, httplib::Response& response) {
        std::string page = workbenchPage;
        const bool authorized = request.get_header_value("Authorization") == expected;
        page.replace(page.find("%AUTHORIZATION%"), 15, authorized ? "authorized" : "unauthorized");
        response.set_content(page, "text/html; charset=utf-8");
    });
    if (options.logRequests) {
        server.set_logger([&expected](const httplib::Request& request, const httplib::Response& response) {
            const bool authorized = request.get_header_value("Authorization") == expected;
            std::cout << request.method << ' ' << request.path << ' ' << response.status << ' '
                      << (authorized ? "authorized" : "unauthorized") << '\n';
        });
    }
    if (!server.bind_to_port(host.c_str(), port)) {
        std::cerr << "fake-runtime: cannot listen on " << host << ":" << port << std::endl;
        return 3;
    }
    std::cout << "fake-runtime: listening on " << host << ":" << port << std::endl;
    printRequestedLines();

    std::atomic<int> exitStatus{0};
    if (!options.ignoreTermination) {
        std::thread([&server, terminationSignals] {
            int signalNumber = 0;
            sigwait(&terminationSignals, &signalNumber);
            std::cout << "fake-runtime: stopping" << std::endl;
            server.stop();
        }).detach();
    }
    if (options.exitStatus) {
        std::thread([&server, &exitStatus, &options] {
            std::this_thread::sleep_for(std::chrono::duration<double>(options.exitDelay));
            exitStatus = *options.exitStatus;
            server.stop();
        }).detach();
    }
    server.listen_after_bind();
    return exitStatus;
}
