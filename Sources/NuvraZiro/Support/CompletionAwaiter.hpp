#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "Support/MainTask.hpp"

namespace nz {

// Awaits an operation that answers through a completion callback on the main context (a dialog,
// a folder chooser). The callback may be called from inside start or later, at most once counts;
// the awaiting task resumes at the context's next iteration. Pass a named awaiter to co_await
// (see blocking() for why).
template <typename T>
class CompletionAwaiter {
public:
    using Completion = std::function<void(T)>;
    using Start = std::function<void(Completion)>;

    explicit CompletionAwaiter(Start start) : start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> frame) {
        GMainContext* context = frame.promise().base().context;
        auto slot = slot_;
        start_([slot, context, frame](T value) {
            if (slot->has_value()) return;
            slot->emplace(std::move(value));
            mainTaskDetail::post(context, [frame] { frame.resume(); });
        });
    }
    T await_resume() { return std::move(**slot_); }

private:
    Start start_;
    std::shared_ptr<std::optional<T>> slot_ = std::make_shared<std::optional<T>>();
};

}  // namespace nz
