#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Runtime/RuntimeProvider.hpp"

namespace nz::test {

// A runtime provider that answers from a script. Each health() call takes the next scripted
// answer (the last one repeats); start() runs its one answer. Answers run on the caller's
// (worker) thread and may block, throw, or watch the stop token. stop() and logs() count their
// calls and fail.
class FakeRuntimeProvider final : public RuntimeProvider {
public:
    using HealthAnswer = std::function<RuntimeHealth(std::stop_token)>;
    using StartAnswer = std::function<RuntimeStartResult(std::stop_token)>;

    // Builds a health value for scripting, leaving the last field default-constructed. It
    // overloads the virtual health(std::stop_token) by parameter types.
    static RuntimeHealth health(RuntimePhase phase, std::optional<URL> endpoint = std::nullopt,
                                std::optional<RuntimeAuthorization> authorization = std::nullopt,
                                std::optional<std::uint16_t> previewGatewayPort = std::nullopt) {
        return RuntimeHealth{phase, std::move(endpoint), std::move(authorization), previewGatewayPort, {}};
    }

    // Replaces any earlier script, wrapping each fixed value in an answer that ignores the stop
    // token.
    void answerHealth(std::initializer_list<RuntimeHealth> answers) {
        std::lock_guard lock(mutex_);
        healthAnswers_.clear();
        for (const auto& answer : answers) healthAnswers_.push_back([answer](std::stop_token) { return answer; });
    }
    void answerHealthWith(std::initializer_list<HealthAnswer> answers) {
        std::lock_guard lock(mutex_);
        healthAnswers_.assign(answers.begin(), answers.end());
    }
    void answerStart(RuntimeStartResult result) {
        answerStartWith([result](std::stop_token) { return result; });
    }
    void answerStartWith(StartAnswer answer) {
        std::lock_guard lock(mutex_);
        startAnswer_ = std::move(answer);
    }

    RuntimeHealth health(std::stop_token stop) override {
        ++healthCalls;
        HealthAnswer answer;
        {
            std::lock_guard lock(mutex_);
            if (healthAnswers_.empty()) throw std::logic_error("no health answer scripted");
            answer = healthAnswers_.front();
            // The last answer is never popped. With {starting, running}, the first call gets
            // starting and every later call gets running.
            if (healthAnswers_.size() > 1) healthAnswers_.pop_front();
        }
        return answer(stop);
    }
    RuntimeStartResult start(std::stop_token stop) override {
        ++startCalls;
        StartAnswer answer;
        {
            std::lock_guard lock(mutex_);
            answer = startAnswer_;
        }
        // This is also thrown when answerStartWith was given an empty function.
        if (!answer) throw std::logic_error("no start answer scripted");
        return answer(stop);
    }
    RuntimeStopResult stop(std::stop_token) override {
        ++stopCalls;
        throw std::logic_error("stop is not expected");
    }
    std::shared_ptr<EventStream<RuntimeLogEvent>> logs(std::optional<RuntimeLogCursor>) override {
        ++logsCalls;
        throw std::logic_error("logs are not expected");
    }

    std::atomic<int> healthCalls{0};
    std::atomic<int> startCalls{0};
    std::atomic<int> stopCalls{0};
    std::atomic<int> logsCalls{0};

private:
    std::mutex mutex_;
    std::deque<HealthAnswer> healthAnswers_;
    StartAnswer startAnswer_;
};

}  // namespace nz::test
