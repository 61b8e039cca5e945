/*
 * Wraps LocalHTTPSServer with catch-all routes that record each request and answer it through a
 * handler supplied by the test. All mutable pieces live in a heap-allocated State whose address
 * the routes capture, so it stays fixed while the server runs. Requests are appended under the
 * mutex and copied out by requests(). The handler itself runs outside that lock, on the server's
 * threads.
 */
#include "RecordingHTTPSServer.hpp"

#include <httplib.h>

#include <mutex>

#include "Support/Text.hpp"
#include "TemporaryDirectory.hpp"
#include "LocalHTTPSServer.hpp"
#include "TestCertificateAuthority.hpp"

namespace nz::test {

std::vector<std::string> RecordedRequest::headerValues(std::string_view lowerCaseName) const {
    std::vector<std::string> values;
    for (const auto& [name, value] : headers) {
        // Names were lower-cased on arrival, so this exact comparison needs a lower-case argument.
        if (name == lowerCaseName) {
            values.push_back(value);
        }
    }
    return values;
}

struct RecordingHTTPSServer::State {
    TemporaryDirectory directory{"nz-https"};
    TestCertificateAuthority authority{directory.path(), {"127.0.0.1", "localhost", "::1"}};
    Handler handler;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    // Last: it stops (and stops calling the handler) before the rest goes.
    std::unique_ptr<LocalHTTPSServer> server;
};

RecordingHTTPSServer::RecordingHTTPSServer(Handler handler) : state_(std::make_unique<State>()) {
    state_->handler = std::move(handler);
    State* state = state_.get();
    // The route captures the State pointer rather than this, tying it to State, which the
    // unique_ptr keeps at one address.
    const auto respond = [state](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded{request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            recorded.headers.emplace_back(lowercasedASCII(name), value);
        }
        {
            // The request is recorded before the handler runs, so it is visible even while the
            // handler blocks or if it throws.
            std::lock_guard lock(state->mutex);
            state->requests.push_back(recorded);
        }
        const ScriptedResponse answer = state->handler(recorded);
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) {
            response.set_header(name, value);
        }
        response.set_content(answer.body, answer.contentType.c_str());
    };
    state_->server =
        std::make_unique<LocalHTTPSServer>(state_->authority, [&](httplib::SSLServer& server, std::stop_token) {
            // The pattern matches any path, so each of the six methods below reaches the recorder
            // whatever the target.
            const std::string everyPath = ".*";
            server.Get(everyPath, respond);
            server.Post(everyPath, respond);
            server.Put(everyPath, respond);
            server.Patch(everyPath, respond);
            server.Delete(everyPath, respond);
            server.Options(everyPath, respond);
        });
}

// Resetting the server first stops it and joins its thread, so no handler touches State while the
// rest of State is destroyed.
RecordingHTTPSServer::~RecordingHTTPSServer() { state_->server.reset(); }

int RecordingHTTPSServer::port() const { return state_->server->port(); }

std::string RecordingHTTPSServer::authority() const { return "127.0.0.1:" + std::to_string(port()); }

std::string RecordingHTTPSServer::origin() const { return "https://" + authority(); }

const std::filesystem::path& RecordingHTTPSServer::caFile() const { return state_->authority.caFile(); }

std::vector<RecordedRequest> RecordingHTTPSServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace nz::test
