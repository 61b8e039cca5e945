#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include <glib.h>

#include "Support/DescribedError.hpp"

namespace nz {

// A coroutine that lives on a GLib main context: the main actor of the application.
//
// A task starts at the context's next iteration (never inside the call that creates it) and
// every resumption happens there too, so its code between suspension points may touch the
// model and widgets freely. It suspends on:
//   co_await blocking(function)      runs function(stop_token) on a worker thread and resumes on
//                                    the context with its result, or rethrows its exception;
//   co_await mainLoopSleep(duration) a GLib timeout; true when it ran out, false when the task
//                                    was cancelled first (it wakes at once then);
//   co_await otherTask               its result or exception; cancelling this task cancels it;
//   co_await taskStopToken() / taskCancellationCheck()  this task's cancellation.
// The context is the thread-default context of the thread that creates the task (the GTK
// thread's default context in the application).
//
// A task owns its coroutine frame: it runs to its end whether or not a MainTask handle is kept.
// cancel() requests a stop through the task's std::stop_source; the code decides where it looks.
//
// Worker threads and their lifetime: each blocking call runs on its own thread, which holds
// shared ownership of everything it touches (the function and its captures, the slot for the
// result), never the coroutine frame or the model. Only the context's thread resumes the task,
// and nothing a worker runs may touch GTK or sigc. A thread is joined when its result is
// delivered; joinMainTaskWorkers() stops and joins the ones still running, and the application
// calls it after its main loop has ended so that no worker outlives the process's objects.
template <typename T = void>
class MainTask;

namespace mainTaskDetail {

// The context a new task binds to, with a reference taken.
GMainContext* currentContext();
// Calls the function on the context's thread at its next iteration (never inline). Thread-safe.
void post(GMainContext* context, std::function<void()> function);

struct StateBase {
    StateBase();
    ~StateBase();
    StateBase(const StateBase&) = delete;
    StateBase& operator=(const StateBase&) = delete;

    GMainContext* context;
    std::stop_source stopSource;
    bool done = false;
    std::exception_ptr exception;
    std::coroutine_handle<> continuation;
};

template <typename T>
struct State : StateBase {
    std::optional<T> value;
};

template <>
struct State<void> : StateBase {};

// Ends the frame and hands the result on to whoever awaits the task.
void finish(StateBase& state, std::coroutine_handle<> frame);

template <typename T>
struct PromiseBase {
    std::shared_ptr<State<T>> state = std::make_shared<State<T>>();

    struct InitialAwaiter {
        GMainContext* context;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> frame) const {
            post(context, [frame] { frame.resume(); });
        }
        void await_resume() const noexcept {}
    };
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <typename Promise>
        void await_suspend(std::coroutine_handle<Promise> frame) const noexcept {
            auto state = frame.promise().state;
            finish(*state, frame);
        }
        void await_resume() const noexcept {}
    };

    InitialAwaiter initial_suspend() const noexcept { return {state->context}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() { state->exception = std::current_exception(); }
    StateBase& base() { return *state; }
};

template <typename T>
struct Promise : PromiseBase<T> {
    MainTask<T> get_return_object();
    template <typename Value>
    void return_value(Value&& value) {
        this->state->value.emplace(std::forward<Value>(value));
    }
};

template <>
struct Promise<void> : PromiseBase<void> {
    MainTask<void> get_return_object();
    void return_void() {}
};

// Reads the awaiting task's state without suspending it.
struct StateProbe {
    StateBase* state = nullptr;
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> frame) noexcept {
        state = &frame.promise().base();
        return false;
    }
};

struct WorkerBase {
    WorkerBase() = default;
    WorkerBase(const WorkerBase&) = delete;
    WorkerBase& operator=(const WorkerBase&) = delete;
    virtual ~WorkerBase();

    // Joins the thread unless it is the calling thread.
    void join();

    std::thread thread;
    std::stop_source stopSource;
    GMainContext* context = nullptr;
    std::exception_ptr exception;
};

template <typename R>
struct Worker : WorkerBase {
    std::optional<R> value;
};
template <>
struct Worker<void> : WorkerBase {};

// Starts the thread for work and resumes frame on the worker's context once it is done.
void launch(const std::shared_ptr<WorkerBase>& worker, std::function<void()> work, std::coroutine_handle<> frame);

struct SleepState;
void startSleep(const std::shared_ptr<SleepState>& sleep, StateBase& task, std::chrono::steady_clock::duration duration,
                std::coroutine_handle<> frame);
bool sleepCompleted(const SleepState& sleep);

}  // namespace mainTaskDetail

template <typename T>
class MainTask {
public:
    using promise_type = mainTaskDetail::Promise<T>;

    // Requests a stop; the task sees it at its next check or through the token of a running
    // blocking call. Thread-safe.
    void cancel() const { state_->stopSource.request_stop(); }
    bool isCancelled() const { return state_->stopSource.stop_requested(); }
    std::stop_token stopToken() const { return state_->stopSource.get_token(); }
    // Whether the coroutine has run to its end (read on the context's thread).
    bool isDone() const { return state_->done; }
    // Once done: the exception the task ended with, if any.
    std::exception_ptr exception() const { return state_->exception; }
    // Once done: the result, or the exception rethrown.
    decltype(auto) result() const {
        if (state_->exception) std::rethrow_exception(state_->exception);
        if constexpr (!std::is_void_v<T>) return static_cast<const T&>(*state_->value);
    }

    bool operator==(const MainTask& other) const { return state_ == other.state_; }

    // Awaited from another task: one awaiter per task.
    struct Awaiter {
        std::shared_ptr<mainTaskDetail::State<T>> state;
        std::optional<std::stop_callback<std::function<void()>>> forwardStop;

        bool await_ready() const noexcept { return state->done; }
        template <typename Promise>
        void await_suspend(std::coroutine_handle<Promise> frame) {
            state->continuation = frame;
            auto child = state;
            forwardStop.emplace(frame.promise().base().stopSource.get_token(),
                                std::function<void()>([child] { child->stopSource.request_stop(); }));
        }
        T await_resume() {
            forwardStop.reset();
            if (state->exception) std::rethrow_exception(state->exception);
            if constexpr (!std::is_void_v<T>) return std::move(*state->value);
        }
    };
    Awaiter operator co_await() const { return Awaiter{state_, std::nullopt}; }

private:
    friend struct mainTaskDetail::Promise<T>;
    explicit MainTask(std::shared_ptr<mainTaskDetail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<mainTaskDetail::State<T>> state_;
};

namespace mainTaskDetail {

template <typename T>
MainTask<T> Promise<T>::get_return_object() {
    return MainTask<T>(this->state);
}
inline MainTask<void> Promise<void>::get_return_object() { return MainTask<void>(this->state); }

template <typename Function>
struct BlockingAwaiter {
    using Result = std::invoke_result_t<Function&, std::stop_token>;

    Function function;
    std::shared_ptr<Worker<Result>> worker = std::make_shared<Worker<Result>>();

    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> frame) {
        auto& task = frame.promise().base();
        worker->stopSource = task.stopSource;
        worker->context = g_main_context_ref(task.context);
        // The thread owns the function and the worker's slots; it never touches the frame.
        auto shared = std::make_shared<Function>(std::move(function));
        auto* slot = worker.get();
        std::stop_token token = task.stopSource.get_token();
        launch(
            worker,
            [shared, slot, token] {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        (*shared)(token);
                    } else {
                        slot->value.emplace((*shared)(token));
                    }
                } catch (...) {
                    slot->exception = std::current_exception();
                }
            },
            frame);
    }
    Result await_resume() {
        if (worker->exception) std::rethrow_exception(worker->exception);
        if constexpr (!std::is_void_v<Result>) return std::move(*worker->value);
    }
};

struct SleepAwaiter {
    std::chrono::steady_clock::duration duration;
    std::shared_ptr<SleepState> sleep;

    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> frame) {
        startSleep(sleep, frame.promise().base(), duration, frame);
    }
    bool await_resume() const { return sleepCompleted(*sleep); }
};

struct StopTokenAwaiter : StateProbe {
    std::stop_token await_resume() const { return state->stopSource.get_token(); }
};

struct CancellationCheckAwaiter : StateProbe {
    void await_resume() const {
        if (state->stopSource.stop_requested()) throw CancellationError();
    }
};

}  // namespace mainTaskDetail

// Runs function(std::stop_token) on a worker thread; the awaiting task resumes on its context
// with the result, or the function's exception. The token is the task's. The function is
// copied. It must be a named object: GCC 12 destroys a lambda written inside a co_await
// expression twice, so a temporary is refused at compile time.
template <typename Function>
auto blocking(Function& function) {
    return mainTaskDetail::BlockingAwaiter<std::remove_const_t<Function>>{function};
}

// Waits on a GLib timeout without blocking the context; true when the full duration passed,
// false when the task was cancelled (before or during the wait).
mainTaskDetail::SleepAwaiter mainLoopSleep(std::chrono::steady_clock::duration duration);

// The awaiting task's stop token.
inline mainTaskDetail::StopTokenAwaiter taskStopToken() { return {}; }
// Throws CancellationError when the awaiting task was cancelled (Task.checkCancellation).
inline mainTaskDetail::CancellationCheckAwaiter taskCancellationCheck() { return {}; }

// Requests a stop of every blocking call still running and joins its thread. Their results
// are still delivered to their tasks should the context run again. Call on the context's
// thread once the main loop has ended.
void joinMainTaskWorkers();
// How many blocking calls are running or waiting for their result to be delivered.
std::size_t runningMainTaskWorkers();

}  // namespace nz
