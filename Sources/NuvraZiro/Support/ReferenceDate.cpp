#include "Support/ReferenceDate.hpp"

#include <cmath>

namespace nz {

namespace {

// 2001-01-01T00:00:00Z in Unix time.
constexpr std::chrono::seconds referenceDateSinceUnixEpoch{978'307'200};

}  // namespace

double secondsSinceReferenceDate(std::chrono::system_clock::time_point date) {
    const auto sinceReference = date.time_since_epoch() - referenceDateSinceUnixEpoch;
    return std::chrono::duration<double>(sinceReference).count();
}

std::optional<std::chrono::system_clock::time_point> dateFromSecondsSinceReferenceDate(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    using Clock = std::chrono::system_clock;
    const double unixSeconds = seconds + static_cast<double>(referenceDateSinceUnixEpoch.count());
    const double limit = std::chrono::duration<double>(Clock::duration::max()).count();
    // Stay clear of the clock's ends so the conversion below cannot overflow.
    if (std::fabs(unixSeconds) >= limit / 2) return std::nullopt;
    const auto sinceEpoch = std::chrono::round<Clock::duration>(std::chrono::duration<double>(unixSeconds));
    return Clock::time_point(sinceEpoch);
}

}  // namespace nz
