#include "Support/ReferenceDate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point referenceDate{978'307'200s};  // 2001-01-01T00:00:00Z

TEST(ReferenceDateTests, SecondsCountFrom2001) {
    EXPECT_EQ(nz::secondsSinceReferenceDate(referenceDate), 0.0);
    EXPECT_EQ(nz::secondsSinceReferenceDate(referenceDate + 1500ms), 1.5);
    EXPECT_EQ(nz::secondsSinceReferenceDate(Clock::time_point{}), -978'307'200.0);
    EXPECT_EQ(nz::dateFromSecondsSinceReferenceDate(-0.25), referenceDate - 250ms);
    // A double holds today's dates to well under a microsecond.
    const auto now = Clock::now();
    const auto roundTrip = nz::dateFromSecondsSinceReferenceDate(nz::secondsSinceReferenceDate(now)).value();
    EXPECT_LT(std::chrono::abs(roundTrip - now), 1us);
    // Fractions of a second survive exactly where the double holds them exactly.
    const double stored = 787'000'000.25;
    EXPECT_EQ(nz::dateFromSecondsSinceReferenceDate(stored), referenceDate + 787'000'000s + 250ms);
    EXPECT_EQ(nz::secondsSinceReferenceDate(referenceDate + 787'000'000s + 250ms), stored);
}

TEST(ReferenceDateTests, EveryClockValueReadsBack) {
    // Dates far ahead (a lifetime of centuries from a server saturates to the clock's end) and
    // far back must read back as what was written, not fail or wrap around.
    const std::vector<Clock::time_point> dates{
        Clock::time_point::max(),
        Clock::time_point::min(),
        Clock::time_point{6'000'000'000s + 250ms},   // year 2160
        Clock::time_point{-6'000'000'000s - 250ms},  // year 1779
        Clock::time_point{-1s},
        Clock::time_point{-1500ms},
    };
    for (const auto& date : dates) {
        const double seconds = nz::secondsSinceReferenceDate(date);
        const auto readBack = nz::dateFromSecondsSinceReferenceDate(seconds);
        ASSERT_TRUE(readBack.has_value()) << seconds;
        EXPECT_LT(std::chrono::abs(*readBack - date), 2us) << seconds;
    }
    EXPECT_GT(nz::secondsSinceReferenceDate(Clock::time_point::max()), 8e9);
    EXPECT_LT(nz::secondsSinceReferenceDate(Clock::time_point::min()), -10e9);
    EXPECT_EQ(nz::dateFromSecondsSinceReferenceDate(-1.5 - 978'307'200), Clock::time_point{-1500ms});
}

TEST(ReferenceDateTests, NumbersNoClockValueMatchesAreRefused) {
    for (double seconds : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
        EXPECT_EQ(nz::dateFromSecondsSinceReferenceDate(seconds), std::nullopt) << seconds;
    }
    EXPECT_THROW((void)nz::dateFromJSON(nlohmann::json("2001-01-01")), nlohmann::json::type_error);
    EXPECT_THROW((void)nz::dateFromJSON(nlohmann::json(1e300)), nlohmann::json::out_of_range);
    EXPECT_EQ(nz::dateFromJSON(nlohmann::json(2)), referenceDate + 2s);
    EXPECT_EQ(nz::dateToJSON<nlohmann::json>(referenceDate + 2s), nlohmann::json(2.0));
}

}  // namespace
