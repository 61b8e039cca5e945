#include "Support/ReferenceDate.hpp"

#include <cmath>
#include <cstdint>

namespace nz {

namespace {

// 2001-01-01T00:00:00Z in Unix time.
constexpr std::chrono::seconds referenceDateSinceUnixEpoch{978'307'200};

}  // namespace

double secondsSinceReferenceDate(std::chrono::system_clock::time_point date) {
    // Whole seconds and the fraction apart, so the nanoseconds are not rounded away in one
    // large double.
    const auto sinceReference = date.time_since_epoch() - referenceDateSinceUnixEpoch;
    const auto whole = std::chrono::floor<std::chrono::seconds>(sinceReference);
    const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceReference - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9;
}

std::optional<std::chrono::system_clock::time_point> dateFromSecondsSinceReferenceDate(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    using Clock = std::chrono::system_clock;
    const double limit = std::chrono::duration<double>(Clock::duration::max()).count();
    // Stay clear of the clock's ends so the conversions below cannot overflow.
    if (std::fabs(seconds) >= limit / 2) return std::nullopt;
    const double whole = std::floor(seconds);
    const auto fraction = std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds - whole));
    const auto sinceReference = std::chrono::seconds(static_cast<std::int64_t>(whole)) + fraction;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(sinceReference + referenceDateSinceUnixEpoch));
}

}  // namespace nz
