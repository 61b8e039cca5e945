#include "Support/Sleep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Support/DescribedError.hpp"

using namespace std::chrono_literals;

TEST(SleepTests, StopEndsTheWaitEarly) {
    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(nz::sleepFor(10s, source.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_THROW(nz::sleepOrThrow(1s, source.get_token()), nz::CancellationError);
}

TEST(SleepTests, FullDurationPasses) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(nz::sleepFor(30ms, {}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
    EXPECT_TRUE(nz::sleepFor(-5ms, {}));
}
