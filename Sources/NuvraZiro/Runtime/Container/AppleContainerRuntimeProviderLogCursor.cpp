// Log cursors of the container road: "apple-container:<name>:<line>", where the line is the
// 0-based position among the non-empty lines of the snapshot that produced the event.
#include <cstdint>
#include <limits>
#include <string>

#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "Support/Numbers.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

std::string cursorPrefix(std::string_view containerName) {
    return "apple-container:" + std::string(containerName) + ":";
}

// The first line position to report. A cursor this provider did not issue for this container
// asks for everything; the largest position has no successor and so asks for nothing.
std::optional<std::int64_t> firstPosition(const std::optional<RuntimeLogCursor>& since, const std::string& prefix) {
    if (!since || !since->value.starts_with(prefix)) return 0;
    const std::string_view remainder = std::string_view(since->value).substr(prefix.size());
    if (remainder.empty()) return 0;
    const auto position = parseInt64(remainder);
    if (!position) return 0;
    if (*position == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return *position + 1;
}

}  // namespace

std::vector<RuntimeLogEvent> AppleContainerRuntimeProvider::logEvents(std::string_view standardOutput,
                                                                      std::string_view containerName,
                                                                      const std::optional<RuntimeLogCursor>& since,
                                                                      std::chrono::system_clock::time_point timestamp) {
    const std::string prefix = cursorPrefix(containerName);
    const auto first = firstPosition(since, prefix);
    std::vector<RuntimeLogEvent> events;
    if (!first) return events;
    std::int64_t position = 0;
    for (auto& line : splitLines(standardOutput)) {
        if (line.empty()) continue;
        if (position >= *first) {
            events.push_back(RuntimeLogEvent{RuntimeLogCursor{prefix + std::to_string(position)}, timestamp,
                                             RuntimeLogLevel::info, std::move(line)});
        }
        ++position;
    }
    return events;
}

}  // namespace nz
