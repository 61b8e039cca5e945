#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nz::test {

struct RecordedRequest {
    std::string method;
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
    std::string body;

    // Every value of the header, in arrival order.
    std::vector<std::string> headerValues(std::string_view lowerCaseName) const;
};

struct ScriptedResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers = {};  // besides Content-Type
};

// An HTTPS server that records requests: a server on 127.0.0.1 at an ephemeral port, with a certificate authority of
// its own (TestCertificateAuthority) whose certificate lies at caFile(). Records every request and answers it through
// the handler, which runs on the server's threads. Stops on destruction.
class RecordingHTTPSServer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    explicit RecordingHTTPSServer(Handler handler);
    ~RecordingHTTPSServer();
    RecordingHTTPSServer(const RecordingHTTPSServer&) = delete;
    RecordingHTTPSServer& operator=(const RecordingHTTPSServer&) = delete;

    int port() const;
    std::string authority() const;  // "127.0.0.1:<port>"
    std::string origin() const;     // "https://127.0.0.1:<port>"
    const std::filesystem::path& caFile() const;
    std::vector<RecordedRequest> requests() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace nz::test
