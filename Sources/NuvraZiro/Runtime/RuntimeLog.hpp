#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Support/ReferenceDate.hpp"

namespace nz {

// An opaque position in one provider's log; only the issuing provider interprets it.
struct RuntimeLogCursor {
    std::string value;

    bool operator==(const RuntimeLogCursor&) const = default;
};

enum class RuntimeLogLevel {
    debug,
    info,
    warning,
    error,
};

std::string_view rawValue(RuntimeLogLevel level);
std::optional<RuntimeLogLevel> runtimeLogLevelFromRawValue(std::string_view rawValue);

struct RuntimeLogEvent {
    RuntimeLogCursor cursor;
    std::chrono::system_clock::time_point timestamp;
    RuntimeLogLevel level = RuntimeLogLevel::info;
    std::string message;

    bool operator==(const RuntimeLogEvent&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const RuntimeLogCursor& cursor);
std::ostream& operator<<(std::ostream& stream, RuntimeLogLevel level);
std::ostream& operator<<(std::ostream& stream, const RuntimeLogEvent& event);

// JSON forms (nlohmann::json, or nlohmann::ordered_json to keep the keys in field order): the
// cursor as {"value": ...}, the level as its raw value, the event as {"cursor", "timestamp",
// "level", "message"}. Reading needs every key with a value of the right type (nlohmann::json
// exceptions otherwise) and ignores unknown keys.
template <typename BasicJSON>
void to_json(BasicJSON& json, const RuntimeLogCursor& cursor) {
    json = BasicJSON::object();
    json["value"] = cursor.value;
}

template <typename BasicJSON>
void from_json(const BasicJSON& json, RuntimeLogCursor& cursor) {
    cursor.value = json.at("value").template get<std::string>();
}

template <typename BasicJSON>
void to_json(BasicJSON& json, RuntimeLogLevel level) {
    json = std::string(rawValue(level));
}

template <typename BasicJSON>
void from_json(const BasicJSON& json, RuntimeLogLevel& level) {
    const auto parsed = runtimeLogLevelFromRawValue(json.template get_ref<const std::string&>());
    if (!parsed) throw BasicJSON::type_error::create(302, "not a runtime log level", &json);
    level = *parsed;
}

template <typename BasicJSON>
void to_json(BasicJSON& json, const RuntimeLogEvent& event) {
    json = BasicJSON::object();
    json["cursor"] = event.cursor;
    json["timestamp"] = dateToJSON<BasicJSON>(event.timestamp);
    json["level"] = event.level;
    json["message"] = event.message;
}

template <typename BasicJSON>
void from_json(const BasicJSON& json, RuntimeLogEvent& event) {
    RuntimeLogEvent decoded;
    decoded.cursor = json.at("cursor").template get<RuntimeLogCursor>();
    decoded.timestamp = dateFromJSON(json.at("timestamp"));
    decoded.level = json.at("level").template get<RuntimeLogLevel>();
    decoded.message = json.at("message").template get<std::string>();
    event = std::move(decoded);
}

}  // namespace nz

template <>
struct std::hash<nz::RuntimeLogCursor> {
    std::size_t operator()(const nz::RuntimeLogCursor& cursor) const noexcept {
        return std::hash<std::string>{}(cursor.value);
    }
};
