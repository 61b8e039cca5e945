/*
 * Converts log levels to and from their raw text and prints cursors, levels and events as
 * diagnostic text. The header's JSON coders rely on the same two level functions.
 */
#include "Runtime/RuntimeLog.hpp"

#include <ostream>

namespace nz {

std::string_view rawValue(RuntimeLogLevel level) {
    switch (level) {
    case RuntimeLogLevel::debug: return "debug";
    case RuntimeLogLevel::info: return "info";
    case RuntimeLogLevel::warning: return "warning";
    case RuntimeLogLevel::error: return "error";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer;
    // that value prints as "info".
    return "info";
}

// Tries each of the four levels in turn and needs an exact, case-sensitive match, so "Info" or
// "warn" yield nothing.
std::optional<RuntimeLogLevel> runtimeLogLevelFromRawValue(std::string_view text) {
    for (auto level :
         {RuntimeLogLevel::debug, RuntimeLogLevel::info, RuntimeLogLevel::warning, RuntimeLogLevel::error}) {
        if (rawValue(level) == text) return level;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& stream, const RuntimeLogCursor& cursor) {
    return stream << "RuntimeLogCursor(value: \"" << cursor.value << "\")";
}

std::ostream& operator<<(std::ostream& stream, RuntimeLogLevel level) { return stream << rawValue(level); }

std::ostream& operator<<(std::ostream& stream, const RuntimeLogEvent& event) {
    // The message is placed between quotes as it is, without escaping, and the timestamp appears
    // as seconds since the reference date.
    return stream << "RuntimeLogEvent(cursor: " << event.cursor
                  << ", timestamp: " << secondsSinceReferenceDate(event.timestamp) << ", level: " << event.level
                  << ", message: \"" << event.message << "\")";
}

}  // namespace nz
