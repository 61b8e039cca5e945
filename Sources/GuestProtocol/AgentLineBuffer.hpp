#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nz {

// Splits a byte stream into lines ending in "\n", holding at most maximumLineBytes of one line.
// A longer line is dropped as it arrives and reported once, as oversized, when its end comes, so
// that a peer sending an endless line cannot exhaust memory and the stream stays in step.
class AgentLineBuffer {
public:
    struct Line {
        std::string text;  // without the "\n"; empty when oversized
        bool oversized = false;
    };

    explicit AgentLineBuffer(std::size_t maximumLineBytes);

    void append(std::string_view bytes);
    // The next complete line, in order, or nothing until more bytes arrive.
    std::optional<Line> next();

private:
    std::size_t maximumLineBytes_;
    std::string pending_;      // bytes not yet returned, complete lines first
    bool discarding_ = false;  // inside an oversized line whose end has not arrived
};

}  // namespace nz
