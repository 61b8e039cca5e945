// What the host reads from the guest agent: any bytes, cut into chunks as they may arrive, go
// through the line buffer and every line through the reply decoder. The lines match a plain
// split at line feeds (a line over the limit reported once, as oversized); the decoder either
// refuses a line with AgentProtocolError or returns a reply that survives encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "GuestProtocol/AgentLineBuffer.hpp"
#include "GuestProtocol/AgentProtocol.hpp"

namespace {

void checkReply(const std::string& line) {
    nz::AgentReply reply;
    try {
        reply = nz::decodeAgentReply(line);
    } catch (const nz::AgentProtocolError&) {
        return;
    }
    auto encoded = nz::encodeAgentReply(reply);
    if (encoded.empty() || encoded.back() != '\n') std::abort();
    encoded.pop_back();
    if (encoded.find('\n') != std::string::npos) std::abort();
    if (nz::decodeAgentReply(encoded) != reply) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the line limit: below "@" its value, so that the oversized path is
    // reached; from "@" on the host's own. The second picks the chunk length.
    const std::size_t maximum = data[0] < '@' ? data[0] : nz::agentMaximumReplyBytes;
    const std::size_t chunk = std::size_t(data[1]) + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

    struct Expected {
        std::string text;
        bool oversized;
    };
    std::vector<Expected> expected;
    for (std::size_t start = 0;;) {
        const auto end = stream.find('\n', start);
        if (end == std::string_view::npos) break;
        const auto length = end - start;
        expected.push_back(
            {length > maximum ? std::string() : std::string(stream.substr(start, length)), length > maximum});
        start = end + 1;
    }

    nz::AgentLineBuffer buffer(maximum);
    std::size_t seen = 0;
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
        buffer.append(stream.substr(offset, chunk));
        while (auto line = buffer.next()) {
            if (seen >= expected.size()) std::abort();
            if (line->oversized != expected[seen].oversized || line->text != expected[seen].text) std::abort();
            ++seen;
            if (!line->oversized) checkReply(line->text);
        }
    }
    if (seen != expected.size()) std::abort();
    return 0;
}
