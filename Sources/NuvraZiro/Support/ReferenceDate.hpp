#pragma once

#include <chrono>
#include <optional>

namespace nz {

// Dates as Swift's default JSON coding writes them: seconds (a double) since
// 2001-01-01T00:00:00Z.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point date);
// Nothing for NaN, infinities and values outside the clock's range.
std::optional<std::chrono::system_clock::time_point> dateFromSecondsSinceReferenceDate(double seconds);

}  // namespace nz
