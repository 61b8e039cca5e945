#pragma once

#include <chrono>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace nz {

// Dates as Swift's default JSON coding writes them: seconds (a double) since
// 2001-01-01T00:00:00Z.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point date);
// Nothing for NaN, infinities and values outside the clock's range.
std::optional<std::chrono::system_clock::time_point> dateFromSecondsSinceReferenceDate(double seconds);

// The same in JSON (nlohmann::json or nlohmann::ordered_json). Reading throws
// nlohmann::json::type_error for a non-number and nlohmann::json::out_of_range for a number no
// clock value matches.
template <typename BasicJSON>
BasicJSON dateToJSON(std::chrono::system_clock::time_point date) {
    return BasicJSON(secondsSinceReferenceDate(date));
}

template <typename BasicJSON>
std::chrono::system_clock::time_point dateFromJSON(const BasicJSON& json) {
    if (!json.is_number()) throw BasicJSON::type_error::create(302, "a date must be a number", &json);
    const auto date = dateFromSecondsSinceReferenceDate(json.template get<double>());
    if (!date) throw BasicJSON::out_of_range::create(406, "date out of range", &json);
    return *date;
}

}  // namespace nz
