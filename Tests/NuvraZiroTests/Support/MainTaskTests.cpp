/*
 * Tests MainTask coroutines, which start on a later iteration of the GLib main loop, hand blocking
 * work to worker threads through blocking(), and resume on the main thread with the worker's
 * result or exception. Each test drives the loop with the runUntilDone, runMainLoopUntil and
 * runMainLoopFor helpers, and uses Gate to hold a worker until it is opened or its stop token
 * fires. Cancellation is checked through the worker's stop_token, a pending mainLoopSleep and an
 * awaited child task, with taskCancellationCheck and result() raising CancellationError. TearDown
 * joins leftover workers so none outlives its test.
 */
#include "Support/MainTask.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Gate.hpp"
#include "MainLoop.hpp"

using namespace std::chrono_literals;

namespace nz {
namespace {

using test::Gate;
using test::runMainLoopUntil;
using test::runUntilDone;

class MainTaskTests : public ::testing::Test {
protected:
    // Stops and joins any worker a test left running, as the shutdown test shows; the loop then
    // delivers their results.
    void TearDown() override {
        joinMainTaskWorkers();
        // Deliver what the workers left behind so no frame outlives the test.
        test::runMainLoopFor(20ms);
    }
    // Recorded on the thread running the test, which is the thread that runs the main loop.
    const std::thread::id mainThread = std::this_thread::get_id();
};

// Reports through the out pointers which thread ran the work and whether the code after blocking
// ran on mainThread.
MainTask<std::string> runsWhere(std::thread::id mainThread, std::thread::id* worker, bool* resumedOnMain) {
    auto work = [worker](std::stop_token) {
        *worker = std::this_thread::get_id();
        return std::string("done");
    };
    const auto answer = co_await blocking(work);
    *resumedOnMain = std::this_thread::get_id() == mainThread;
    co_return answer;
}

TEST_F(MainTaskTests, StartsAtTheNextIterationAndResumesOnTheContextWithTheWorkersResult) {
    std::thread::id worker;
    bool resumedOnMain = false;
    auto task = runsWhere(mainThread, &worker, &resumedOnMain);
    // Not done right after creation, since the body waits for a loop iteration.
    EXPECT_FALSE(task.isDone());
    EXPECT_EQ(worker, std::thread::id());  // nothing ran inside the call that made the task

    ASSERT_TRUE(runUntilDone(task));
    EXPECT_EQ(task.result(), "done");
    EXPECT_NE(worker, mainThread);
    EXPECT_NE(worker, std::thread::id());
    EXPECT_TRUE(resumedOnMain);
    // The worker is counted only while its work runs.
    EXPECT_EQ(runningMainTaskWorkers(), 0u);
}

// The frame's own copy of shared is dropped before blocking, so during the work the only owners
// are the caller and the work lambda's copy.
MainTask<> holdsWhileItWorks(std::shared_ptr<int> shared, long* countDuringWork) {
    auto work = [shared, countDuringWork](std::stop_token) { *countDuringWork = shared.use_count(); };
    shared.reset();
    co_await blocking(work);
}

TEST_F(MainTaskTests, AWorkerSharesItsFunctionsCapturesAndReleasesThemOnce) {
    auto shared = std::make_shared<int>(1);
    long countDuringWork = 0;
    auto task = holdsWhileItWorks(shared, &countDuringWork);
    ASSERT_TRUE(runUntilDone(task));
    EXPECT_GE(countDuringWork, 2);
    // After completion every copy held by the task and its worker is gone, leaving only the
    // test's.
    EXPECT_EQ(shared.use_count(), 1);
}

MainTask<int> failsOnWorker() {
    // The throw reaches the task at co_await blocking, so co_return 1 is never reached.
    auto fail = [](std::stop_token) -> int { throw std::runtime_error("worker failed"); };
    co_await blocking(fail);
    co_return 1;
}

MainTask<std::string> awaitsFailure() {
    try {
        // The child's exception is rethrown from this co_await, where the parent can catch it.
        co_await failsOnWorker();
    } catch (const std::runtime_error& error) {
        co_return std::string("caught: ") + error.what();
    }
    co_return "nothing";
}

TEST_F(MainTaskTests, ExceptionsTravelFromTheWorkerThroughAwaitingTasks) {
    auto failing = failsOnWorker();
    auto awaiting = awaitsFailure();
    ASSERT_TRUE(runUntilDone(failing));
    ASSERT_TRUE(runUntilDone(awaiting));
    EXPECT_THROW(failing.result(), std::runtime_error);
    EXPECT_EQ(awaiting.result(), "caught: worker failed");
}

MainTask<std::string> blocksUntilStopped(Gate* gate, std::atomic<bool>* sawStop) {
    // Gate::wait yields true when opened and false when the stop token fired, which sawStop
    // records.
    auto wait = [gate](std::stop_token stop) { return gate->wait(stop); };
    const bool opened = co_await blocking(wait);
    *sawStop = !opened;
    // Throws CancellationError after cancel, so "not cancelled" is returned only when no cancel
    // came.
    co_await taskCancellationCheck();
    co_return "not cancelled";
}

TEST_F(MainTaskTests, CancelStopsTheBlockingCallsTokenAndTheNextCheckThrows) {
    Gate gate;
    std::atomic<bool> sawStop{false};
    auto task = blocksUntilStopped(&gate, &sawStop);
    // Waits until the worker is blocked in the gate so that cancel interrupts a running call.
    ASSERT_TRUE(runMainLoopUntil([&] { return gate.waiting() == 1; }));
    task.cancel();
    ASSERT_TRUE(runUntilDone(task));
    EXPECT_TRUE(sawStop);
    EXPECT_THROW(task.result(), CancellationError);
}

// mainLoopSleep yields true when the duration runs out and false when the task is cancelled.
MainTask<bool> sleeps(std::chrono::milliseconds duration) { co_return co_await mainLoopSleep(duration); }

TEST_F(MainTaskTests, SleepRunsOutOnATimeoutOrWakesAtOnceOnCancel) {
    const auto began = std::chrono::steady_clock::now();
    auto shortSleep = sleeps(30ms);
    ASSERT_TRUE(runUntilDone(shortSleep));
    EXPECT_TRUE(shortSleep.result());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 30ms);

    auto longSleep = sleeps(60s);
    test::runMainLoopFor(20ms);
    const auto cancelled = std::chrono::steady_clock::now();
    longSleep.cancel();
    ASSERT_TRUE(runUntilDone(longSleep, 2s));
    EXPECT_FALSE(longSleep.result());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);

    // Cancelled before its first iteration, the sleep still finishes at once with false.
    auto alreadyCancelled = sleeps(60s);
    alreadyCancelled.cancel();
    ASSERT_TRUE(runUntilDone(alreadyCancelled, 2s));
    EXPECT_FALSE(alreadyCancelled.result());
}

TEST_F(MainTaskTests, ACancelFromAnotherThreadWakesASleep) {
    auto task = sleeps(60s);
    test::runMainLoopFor(10ms);
    // The thread cancels its own copy of the task; the original, which runUntilDone waits on, sees
    // that cancel.
    std::thread([task] { task.cancel(); }).join();
    ASSERT_TRUE(runUntilDone(task, 2s));
    EXPECT_FALSE(task.result());
}

MainTask<bool> awaitsChildSleep() { co_return co_await sleeps(60s); }

TEST_F(MainTaskTests, CancellingATaskCancelsTheTaskItAwaits) {
    auto parent = awaitsChildSleep();
    test::runMainLoopFor(20ms);
    // Cancelling the parent reaches the child's sleep, whose false becomes the parent's result.
    parent.cancel();
    ASSERT_TRUE(runUntilDone(parent, 2s));
    EXPECT_FALSE(parent.result());
}

struct Owner {
    int changes = 0;
};

// Holding only a weak_ptr keeps the frame from extending the owner's life; lock returns null once
// it is gone.
MainTask<> changesOwnerAfterWork(std::weak_ptr<Owner> owner, Gate* gate) {
    auto wait = [gate](std::stop_token stop) { gate->wait(stop); };
    co_await blocking(wait);
    if (auto held = owner.lock()) ++held->changes;
}

TEST_F(MainTaskTests, ATaskHoldingItsOwnerWeaklyChangesNothingOnceTheOwnerIsGone) {
    Gate gate;
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> watched = owner;
    auto task = changesOwnerAfterWork(owner, &gate);
    ASSERT_TRUE(runMainLoopUntil([&] { return gate.waiting() == 1; }));
    owner.reset();
    EXPECT_TRUE(watched.expired());  // the running task kept no strong reference
    // Opening lets the worker finish; the task resumes, finds the owner gone and changes nothing.
    gate.open();
    ASSERT_TRUE(runUntilDone(task));

    // With the owner alive and the gate already open, the change is made exactly once.
    auto kept = std::make_shared<Owner>();
    Gate open;
    open.open();
    auto second = changesOwnerAfterWork(kept, &open);
    ASSERT_TRUE(runUntilDone(second));
    EXPECT_EQ(kept->changes, 1);
}

TEST_F(MainTaskTests, ShutdownStopsAndJoinsTheWorkersStillRunning) {
    Gate gate;
    std::atomic<bool> sawStop{false};
    auto task = blocksUntilStopped(&gate, &sawStop);
    ASSERT_TRUE(runMainLoopUntil([&] { return gate.waiting() == 1; }));
    EXPECT_EQ(runningMainTaskWorkers(), 1u);

    // Joining stops the blocked worker through its token; the task then resumes and fails the
    // cancellation check.
    joinMainTaskWorkers();
    EXPECT_EQ(runningMainTaskWorkers(), 0u);
    ASSERT_TRUE(runUntilDone(task));
    EXPECT_TRUE(sawStop);
    EXPECT_THROW(task.result(), CancellationError);
}

TEST_F(MainTaskTests, TheContextKeepsRunningWhileAWorkerBlocks) {
    auto task = []() -> MainTask<> {
        auto work = [](std::stop_token) { std::this_thread::sleep_for(300ms); };
        co_await blocking(work);
    }();
    int ticks = 0;
    // Counts 10 ms timer ticks on the main loop; with 300 ms of blocking work, at least 10 ticks
    // show the loop kept dispatching.
    const guint timer = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    ASSERT_TRUE(runUntilDone(task));
    // Removed before ticks goes out of scope, so the callback never writes to it afterwards.
    g_source_remove(timer);
    EXPECT_GE(ticks, 10);
}

}  // namespace
}  // namespace nz
