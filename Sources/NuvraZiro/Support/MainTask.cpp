#include "Support/MainTask.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace nz {
namespace mainTaskDetail {

namespace {

// A function on its way to a main context. It crosses threads inside GLib, whose locks the
// race detector cannot see; the release and acquire on `sent` are the ordering it does see.
struct Posted {
    explicit Posted(std::function<void()> function) : function(std::move(function)) {}
    std::function<void()> function;
    std::atomic<bool> sent = false;

    std::function<void()>& received() {
        (void)sent.load(std::memory_order_acquire);
        return function;
    }
};

gboolean callOnce(gpointer data) {
    static_cast<Posted*>(data)->received()();
    return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    (void)posted->received();
    delete posted;
}

// Blocking calls whose thread has not been joined yet.
struct WorkerRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<WorkerBase>> workers;

    void add(std::shared_ptr<WorkerBase> worker) {
        std::lock_guard lock(mutex);
        workers.push_back(std::move(worker));
    }
    void remove(const WorkerBase* worker) {
        std::lock_guard lock(mutex);
        std::erase_if(workers, [worker](const auto& held) { return held.get() == worker; });
    }
    std::vector<std::shared_ptr<WorkerBase>> takeAll() {
        std::lock_guard lock(mutex);
        return std::exchange(workers, {});
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return workers.size();
    }
};

// Never destroyed: a worker may still deliver its result while static objects go away.
WorkerRegistry& registry() {
    static auto* instance = new WorkerRegistry;
    return *instance;
}

}  // namespace

GMainContext* currentContext() { return g_main_context_ref_thread_default(); }

void post(GMainContext* context, std::function<void()> function) {
    GSource* source = g_idle_source_new();
    // Ahead of redraws and input, like any other main-actor continuation.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* posted = new Posted(std::move(function));
    posted->sent.store(true, std::memory_order_release);
    g_source_set_callback(source, callOnce, posted, deletePosted);
    g_source_attach(source, context);
    g_source_unref(source);
}

StateBase::StateBase() : context(currentContext()) {}

StateBase::~StateBase() { g_main_context_unref(context); }

void finish(StateBase& state, std::coroutine_handle<> frame) {
    state.done = true;
    auto continuation = std::exchange(state.continuation, {});
    GMainContext* context = state.context;
    // The caller holds the state; the frame (and its promise) go now.
    frame.destroy();
    if (continuation) post(context, [continuation] { continuation.resume(); });
}

WorkerBase::~WorkerBase() {
    join();
    if (context) g_main_context_unref(context);
}

void WorkerBase::join() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // The last owner is the thread itself (its delivery was dropped unrun): it is ending.
        thread.detach();
    } else {
        thread.join();
    }
}

void launch(const std::shared_ptr<WorkerBase>& worker, std::function<void()> work, std::coroutine_handle<> frame) {
    registry().add(worker);
    worker->thread = std::thread([worker, work = std::move(work), frame]() mutable {
        work();
        work = nullptr;
        post(worker->context, [worker, frame] {
            worker->join();
            registry().remove(worker.get());
            frame.resume();
        });
    });
}

struct SleepState {
    std::coroutine_handle<> frame;
    GMainContext* context = nullptr;
    GSource* timeout = nullptr;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    bool resumed = false;
    bool completed = false;

    ~SleepState() {
        if (timeout) g_source_unref(timeout);
        if (context) g_main_context_unref(context);
    }

    // On the context's thread: the first of timeout and stop resumes the task.
    void end(bool ranOut) {
        if (resumed) return;
        resumed = true;
        completed = ranOut;
        if (!ranOut && timeout) g_source_destroy(timeout);
        onStop.reset();
        frame.resume();
    }
};

namespace {

gboolean sleepRanOut(gpointer data) {
    auto sleep = *static_cast<std::shared_ptr<SleepState>*>(data);
    sleep->end(true);
    return G_SOURCE_REMOVE;
}

void deleteSleep(gpointer data) { delete static_cast<std::shared_ptr<SleepState>*>(data); }

}  // namespace

void startSleep(const std::shared_ptr<SleepState>& sleep, StateBase& task, std::chrono::steady_clock::duration duration,
                std::coroutine_handle<> frame) {
    sleep->frame = frame;
    sleep->context = g_main_context_ref(task.context);
    if (task.stopSource.stop_requested()) {
        post(task.context, [sleep] { sleep->end(false); });
        return;
    }
    const auto milliseconds =
        std::max<std::chrono::milliseconds::rep>(0, std::chrono::ceil<std::chrono::milliseconds>(duration).count());
    sleep->timeout =
        g_timeout_source_new(static_cast<guint>(std::min<std::chrono::milliseconds::rep>(milliseconds, G_MAXUINT)));
    g_source_set_callback(sleep->timeout, sleepRanOut, new std::shared_ptr<SleepState>(sleep), deleteSleep);
    g_source_attach(sleep->timeout, task.context);
    // A stop may come from any thread; the wake-up goes through the context.
    GMainContext* context = task.context;
    std::weak_ptr<SleepState> weak = sleep;
    sleep->onStop.emplace(task.stopSource.get_token(), std::function<void()>([context, weak] {
                              post(context, [weak] {
                                  if (auto held = weak.lock()) held->end(false);
                              });
                          }));
}

bool sleepCompleted(const SleepState& sleep) { return sleep.completed; }

}  // namespace mainTaskDetail

mainTaskDetail::SleepAwaiter mainLoopSleep(std::chrono::steady_clock::duration duration) {
    return {duration, std::make_shared<mainTaskDetail::SleepState>()};
}

void joinMainTaskWorkers() {
    auto workers = mainTaskDetail::registry().takeAll();
    for (const auto& worker : workers) worker->stopSource.request_stop();
    for (const auto& worker : workers) worker->join();
}

std::size_t runningMainTaskWorkers() { return mainTaskDetail::registry().count(); }

}  // namespace nz
