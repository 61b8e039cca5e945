/*
 * Holds the moment a runtime stop finished. It compares by value, prints as diagnostic text and
 * goes to and from JSON as a single date key.
 */
#pragma once

#include <chrono>
#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

#include "Support/ReferenceDate.hpp"

namespace nz {

// The answer of RuntimeProvider::stop().
struct RuntimeStopResult {
    std::chrono::system_clock::time_point stoppedAt;

    bool operator==(const RuntimeStopResult&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const RuntimeStopResult& result);

// {"stoppedAt": seconds since 2001-01-01}; reading needs the key, ignores others.
template <typename BasicJSON>
void to_json(BasicJSON& json, const RuntimeStopResult& result) {
    // Replaces whatever the JSON value held, so the result is always an object with exactly one
    // key.
    json = BasicJSON::object();
    json["stoppedAt"] = dateToJSON<BasicJSON>(result.stoppedAt);
}

template <typename BasicJSON>
void from_json(const BasicJSON& json, RuntimeStopResult& result) {
    // at throws out_of_range for a missing key, and dateFromJSON throws for a non-number or a date
    // no clock value can hold.
    result.stoppedAt = dateFromJSON(json.at("stoppedAt"));
}

}  // namespace nz
