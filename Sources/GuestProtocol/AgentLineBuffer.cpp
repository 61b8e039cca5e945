/*
 * Buffers incoming bytes and hands out complete lines one at a time. When no newline is pending
 * and the held bytes exceed the limit, it drops them and sets discarding_, so the next newline
 * yields a single oversized line.
 */
#include "AgentLineBuffer.hpp"

namespace nz {

AgentLineBuffer::AgentLineBuffer(std::size_t maximumLineBytes) : maximumLineBytes_(maximumLineBytes) {}

void AgentLineBuffer::append(std::string_view bytes) { pending_.append(bytes); }

// With a limit of 4, appending "abcdef" and calling next drops those bytes; a later "g\nhi\n" then
// gives one oversized line followed by "hi".
std::optional<AgentLineBuffer::Line> AgentLineBuffer::next() {
    const auto end = pending_.find('\n');
    if (end == std::string::npos) {
        if (pending_.size() > maximumLineBytes_) {
            discarding_ = true;
            pending_.clear();
        }
        return std::nullopt;
    }
    Line line;
    // A complete line longer than the limit is also rejected, even when it arrived in one piece.
    if (discarding_ || end > maximumLineBytes_) {
        line.oversized = true;
    } else {
        line.text = pending_.substr(0, end);
    }
    discarding_ = false;
    pending_.erase(0, end + 1);
    return line;
}

}  // namespace nz
