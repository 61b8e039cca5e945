/*
 * Tests EventStream, a queue made through make and shared by pointer. Producers call push, finish
 * and fail, and consumers call next. Values come out in push order. After finish or fail, further
 * pushes and failures are dropped, buffered values still drain, a failure is thrown once and next
 * then returns nullopt. next blocks until something arrives, and a stop token can cancel the wait.
 */
#include "Support/EventStream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/DescribedError.hpp"

using namespace std::chrono_literals;
using nz::EventStream;

TEST(EventStreamTests, DeliversInOrderThenEndsAfterFinish) {
    auto stream = EventStream<std::string>::make();
    stream->push("a");
    stream->push("b");
    stream->finish();
    // Both calls after finish are ignored, so the stream still ends cleanly instead of failing.
    stream->push("ignored after the end");
    stream->fail(std::make_exception_ptr(std::runtime_error("ignored too")));
    EXPECT_TRUE(stream->ended());
    EXPECT_EQ(stream->next(), "a");
    EXPECT_EQ(stream->next(), "b");
    EXPECT_EQ(stream->next(), std::nullopt);
    EXPECT_EQ(stream->next(), std::nullopt);
}

TEST(EventStreamTests, FailureComesAfterTheBufferedValuesAndOnce) {
    auto stream = EventStream<int>::make();
    stream->push(1);
    stream->push(2);
    stream->fail(std::make_exception_ptr(std::runtime_error("broken")));
    EXPECT_EQ(stream->next(), 1);
    EXPECT_EQ(stream->next(), 2);
    try {
        // The stored exception is rethrown as it was given, here a runtime_error with its own
        // message.
        stream->next();
        FAIL() << "expected the failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "broken");
    }
    EXPECT_EQ(stream->next(), std::nullopt);
}

TEST(EventStreamTests, WaitingConsumerIsWokenByAProducer) {
    auto stream = EventStream<std::unique_ptr<int>>::make();  // move-only values pass through
    // The producer holds its own shared pointer, so the stream outlives either side; the sleeps
    // make next really wait.
    std::jthread producer([stream] {
        std::this_thread::sleep_for(30ms);
        stream->push(std::make_unique<int>(7));
        std::this_thread::sleep_for(30ms);
        stream->finish();
    });
    const auto value = stream->next();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(**value, 7);
    EXPECT_EQ(stream->next(), std::nullopt);
}

TEST(EventStreamTests, StopTokenCancelsAWaitingNext) {
    auto stream = EventStream<int>::make();
    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(30ms);
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // Cancellation throws CancellationError instead of returning nullopt, which keeps it apart
    // from a finished stream. The two-second bound shows that the stop woke the wait.
    EXPECT_THROW(stream->next(source.get_token()), nz::CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // A stopped consumer still takes what is already there, then is cancelled again.
    stream->push(5);
    EXPECT_EQ(stream->next(source.get_token()), 5);
    EXPECT_THROW(stream->next(source.get_token()), nz::CancellationError);
    // Cancellation does not end the stream.
    EXPECT_FALSE(stream->ended());
}

TEST(EventStreamTests, ConcurrentProducersLoseNothingAndKeepEachOrder) {
    constexpr int producers = 8;
    constexpr int perProducer = 2000;
    auto stream = EventStream<std::pair<int, int>>::make();
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([stream, p] {
            for (int i = 0; i < perProducer; ++i) stream->push({p, i});
        });
    }
    // finish runs only after every producer has been joined, so the consumer loop cannot stop
    // before all values are pushed.
    std::jthread finisher([&threads, stream] {
        for (auto& thread : threads) thread.join();
        stream->finish();
    });

    std::vector<int> nextExpected(producers, 0);
    int total = 0;
    while (const auto value = stream->next()) {
        const auto [producer, index] = *value;
        // Values from different producers interleave, but each producer's indices must still
        // arrive as 0, 1, 2 and so on.
        ASSERT_EQ(index, nextExpected[producer]) << "producer " << producer;
        ++nextExpected[producer];
        ++total;
    }
    EXPECT_EQ(total, producers * perProducer);
}
