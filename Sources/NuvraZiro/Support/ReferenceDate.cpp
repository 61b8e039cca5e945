#include "Support/ReferenceDate.hpp"

#include <cmath>
#include <cstdint>

namespace nz {

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::duration_cast;

// 2001-01-01T00:00:00Z in Unix time.
constexpr std::chrono::seconds referenceDateSinceUnixEpoch{978'307'200};
constexpr std::chrono::seconds oneSecond{1};

// Whole seconds (rounded down) and the rest in [0, 1 s). Neither step leaves the clock's
// range, not even at its two ends.
struct SplitTime {
    std::chrono::seconds whole;
    Clock::duration fraction;
};

SplitTime split(Clock::duration sinceUnixEpoch) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(sinceUnixEpoch);
    if (sinceUnixEpoch >= Clock::duration::zero()) {
        return {whole, sinceUnixEpoch - duration_cast<Clock::duration>(whole)};
    }
    return {whole, sinceUnixEpoch - duration_cast<Clock::duration>(whole + oneSecond) + oneSecond};
}

}  // namespace

double secondsSinceReferenceDate(std::chrono::system_clock::time_point date) {
    // Whole seconds and the fraction apart, so the nanoseconds are not rounded away in one
    // large double.
    const auto parts = split(date.time_since_epoch());
    const auto fraction = duration_cast<std::chrono::nanoseconds>(parts.fraction);
    return static_cast<double>((parts.whole - referenceDateSinceUnixEpoch).count()) +
           static_cast<double>(fraction.count()) / 1e9;
}

std::optional<std::chrono::system_clock::time_point> dateFromSecondsSinceReferenceDate(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    const auto latest = split(Clock::time_point::max().time_since_epoch());
    const auto earliest = split(Clock::time_point::min().time_since_epoch());
    const double whole = std::floor(seconds);
    const double unixWhole = whole + static_cast<double>(referenceDateSinceUnixEpoch.count());
    if (unixWhole > static_cast<double>(latest.whole.count()) ||
        unixWhole < static_cast<double>(earliest.whole.count())) {
        return std::nullopt;
    }
    const std::chrono::seconds sinceUnixEpoch(static_cast<std::int64_t>(unixWhole));
    const auto fraction = std::chrono::round<Clock::duration>(std::chrono::duration<double>(seconds - whole));
    // A double this large cannot tell the last fraction of a second apart: rounding past an
    // end by less than a second gives that end.
    if (sinceUnixEpoch == latest.whole && fraction > latest.fraction) return Clock::time_point::max();
    if (sinceUnixEpoch == earliest.whole && fraction < earliest.fraction) return Clock::time_point::min();
    if (sinceUnixEpoch >= std::chrono::seconds::zero()) {
        return Clock::time_point(duration_cast<Clock::duration>(sinceUnixEpoch)) + fraction;
    }
    return Clock::time_point(duration_cast<Clock::duration>(sinceUnixEpoch + oneSecond)) -
           (duration_cast<Clock::duration>(oneSecond) - fraction);
}

}  // namespace nz
