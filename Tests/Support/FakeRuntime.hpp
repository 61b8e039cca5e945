#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace nz::test {

// The stand-in runtime, build/standins/fake-runtime. It listens on HOST:PORT of its environment,
// takes its bearer token from the file named by NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE or else from
// standard input up to the line feed, answers GET /health with 200 for exactly "Bearer <token>"
// and 401 otherwise, and serves at GET / a Workbench page whose buttons "choose" and
// "connect-github" (or the page function nzSend(action)) post {action: ...} to
// window.webkit.messageHandlers.nuvraZiroWorkspace and show the reply in #choose-result or
// #connect-github-result and in the title ("choose: /path", "connect-github: null",
// "x: error: <text>"). #authorization says whether the page request carried the token
// ("authorized"/"unauthorized"). The button "unknown" posts the action "unknown-action"; the
// links #again ("/?again"), #away and #away-window (target _blank; a test sets their href) lead
// elsewhere. It prints "fake-runtime: listening on HOST:PORT" once it
// listens, exits 0 on SIGTERM/SIGINT, 2 on bad arguments or without a token, 3 when it cannot
// listen.
std::filesystem::path fakeRuntimePath();

// Behaviour switches, turned into the runtime's arguments.
struct FakeRuntimeOptions {
    std::optional<int> exitStatus;   // print the lines, then exit with it without listening...
    double exitDelaySeconds = 0;     // ...or, when positive, listen and exit after this delay
    double healthyAfterSeconds = 0;  // 503 for the right token until then
    bool neverHealthy = false;       // 503 for the right token forever
    bool ignoreSIGTERM = false;      // also ignores SIGINT
    // Printed right after "fake-runtime: listening on ..." (or before an immediate exit), so
    // they are the runtime's last output lines: standard output first, then standard error.
    std::vector<std::string> standardOutputLines;
    std::vector<std::string> standardErrorLines;
    std::optional<std::filesystem::path> dumpFile;  // see FakeRuntimeDump
    bool logRequests = false;                       // one line per request: "GET /health 200 authorized"

    std::vector<std::string> arguments() const;
    // Writes arguments() to "<executable>.arguments", which the runtime reads when it is started
    // under that path (a link or copy) without arguments.
    void writeArgumentsFile(const std::filesystem::path& executable) const;
};

// What the runtime wrote to its dump file before it started listening. When the token came from
// standard input the runtime read that input to its end first.
struct FakeRuntimeDump {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::optional<std::string> standardInput;  // every byte of standard input; none for a file token
    std::string tokenSource;                   // "file" or "stdin"
    std::string token;                         // the token it accepts
    std::optional<std::string> credentials;    // the credential file's bytes, when named and readable
    pid_t processIdentifier = 0;
    std::string workingDirectory;

    // Nothing while the file does not exist (it is written whole, by a rename).
    static std::optional<FakeRuntimeDump> read(const std::filesystem::path& file);
    static std::optional<FakeRuntimeDump> waitFor(const std::filesystem::path& file,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

}  // namespace nz::test
