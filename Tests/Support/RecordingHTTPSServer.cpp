#include "RecordingHTTPSServer.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Support/Text.hpp"
#include "TemporaryDirectory.hpp"
#include "TestCertificate.hpp"

namespace nz::test {

std::vector<std::string> RecordedRequest::headerValues(std::string_view lowerCaseName) const {
    std::vector<std::string> values;
    for (const auto& [name, value] : headers) {
        if (name == lowerCaseName) {
            values.push_back(value);
        }
    }
    return values;
}

struct RecordingHTTPSServer::State {
    TemporaryDirectory directory{"nz-https"};
    TestCertificateFiles files;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    int port = 0;
    Handler handler;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
};

RecordingHTTPSServer::RecordingHTTPSServer(Handler handler) : state_(std::make_unique<State>()) {
    state_->handler = std::move(handler);
    state_->files = TestCertificate::make().writeFiles(state_->directory.path());
    state_->server = std::make_unique<httplib::SSLServer>(state_->files.certificate.c_str(),
                                                          state_->files.privateKey.c_str());
    if (!state_->server->is_valid()) {
        throw std::runtime_error("RecordingHTTPSServer: TLS setup failed");
    }
    state_->server->set_keep_alive_timeout(1);

    State* state = state_.get();
    const auto respond = [state](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded{request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            recorded.headers.emplace_back(lowercasedASCII(name), value);
        }
        {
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
    const std::string everyPath = ".*";
    state_->server->Get(everyPath, respond);
    state_->server->Post(everyPath, respond);
    state_->server->Put(everyPath, respond);
    state_->server->Patch(everyPath, respond);
    state_->server->Delete(everyPath, respond);
    state_->server->Options(everyPath, respond);

    // Bound and listening from here on: connections wait in the backlog until the thread accepts.
    state_->port = state_->server->bind_to_any_port("127.0.0.1");
    if (state_->port <= 0) {
        throw std::runtime_error("RecordingHTTPSServer: bind failed");
    }
    state_->thread = std::thread([state] {
        state->server->listen_after_bind();
        state->listenEnded = true;
    });
    // stop() does nothing before the server runs, so the destructor must not come earlier.
    while (!state_->server->is_running()) {
        if (state_->listenEnded) {
            state_->thread.join();
            throw std::runtime_error("RecordingHTTPSServer: could not serve");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

RecordingHTTPSServer::~RecordingHTTPSServer() {
    state_->server->stop();
    state_->thread.join();
}

int RecordingHTTPSServer::port() const { return state_->port; }

std::string RecordingHTTPSServer::authority() const { return "127.0.0.1:" + std::to_string(state_->port); }

std::string RecordingHTTPSServer::origin() const { return "https://" + authority(); }

const std::filesystem::path& RecordingHTTPSServer::caFile() const { return state_->files.caCertificate; }

std::vector<RecordedRequest> RecordingHTTPSServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace nz::test
