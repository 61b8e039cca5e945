/*
 * Fakes the transport and clock of a GitHubDeviceAuthorization client. A request to
 * /login/device/code gets a fixed device code; any other path counts as a poll, which moves the
 * shared clock on by pollStep and answers from a scripted queue. One mutex guards the clock, the
 * queue and the recorded paths, so the client's callbacks and a test's calls to answerPolls or
 * paths may run on different threads. Both callbacks capture this, so the FakeGitHub must outlive
 * every client it makes.
 */
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Onboarding/GitHubDeviceAuthorization.hpp"

namespace nz::test {

// GitHub's two device-flow endpoints, answered from a script, with a clock that moves on by
// a set step at every poll.
class FakeGitHub {
public:
    using Clock = GitHubDeviceAuthorization::Clock;

    GitHubDeviceAuthorization client() {
        return GitHubDeviceAuthorization(
            "Iv1.client",
            [this](const HTTPRequest& request, std::stop_token) {
                std::lock_guard lock(mutex_);
                paths_.push_back(request.url.path());
                nlohmann::json body;
                if (request.url.path() == "/login/device/code") {
                    body = {{"device_code", "device-123"},
                            {"user_code", "WDJB-MJHT"},
                            {"verification_uri", "https://github.com/login/device"},
                            {"expires_in", 900},
                            {"interval", 5}};
                } else {
                    // The clock moves before the answer is chosen, so a clock read after the poll
                    // is pollStep later than one read before it.
                    now_ += pollStep;
                    body = pollAnswers_.empty() ? nlohmann::json{{"error", "authorization_pending"}}
                                                : pollAnswers_.front();
                    // The last answer is never removed and repeats for every later poll: with
                    // {pending, token} the first poll gets pending and every poll after it gets
                    // the token; with no answers every poll gets authorization_pending.
                    if (pollAnswers_.size() > 1) pollAnswers_.erase(pollAnswers_.begin());
                }
                return HTTPResponse{200, {}, body.dump(), request.url};
            },
            [this] {
                std::lock_guard lock(mutex_);
                return now_;
            });
    }
    void answerPolls(std::vector<nlohmann::json> answers) {
        std::lock_guard lock(mutex_);
        pollAnswers_ = std::move(answers);
    }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

    std::chrono::seconds pollStep{1};

private:
    mutable std::mutex mutex_;
    // A fixed starting instant, so clock values are the same in every run.
    Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'700'000'000));
    std::vector<nlohmann::json> pollAnswers_;
    std::vector<std::string> paths_;
};

}  // namespace nz::test
