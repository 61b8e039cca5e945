#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

#include "Support/ReferenceDate.hpp"

namespace nz {

// A point in time in JSON the way Swift's default coders write it: a number of seconds since
// 2001-01-01T00:00:00Z. Reading throws nlohmann::json::type_error for a non-number and
// nlohmann::json::out_of_range for a number no clock value matches.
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
