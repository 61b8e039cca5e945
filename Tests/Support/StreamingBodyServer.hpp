#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "LocalHTTPServer.hpp"
#include "Support/URL.hpp"

namespace nz::test {

// A loopback HTTP server whose answer is a 200 with a large or endless body, for checks that a
// client does not keep what it reads. While it sends, it samples the memory this process uses
// (client and server share it), so a test sees how far the client's memory grew.
//
//   StreamingBodyServer server;
//   client.perform(get(server.url(256 << 20)));          // 256 MiB, declared length
//   client.perform(get(server.endlessURL()), 1s timeout); // until the client gives up
//   server.bytesSent(); server.memoryGrowth();
class StreamingBodyServer {
public:
    StreamingBodyServer();
    StreamingBodyServer(const StreamingBodyServer&) = delete;
    StreamingBodyServer& operator=(const StreamingBodyServer&) = delete;

    // A body of exactly byteCount bytes with a declared length.
    nz::URL url(std::size_t byteCount) const;
    // A chunked body that never ends.
    nz::URL endlessURL() const;

    std::size_t bytesSent() const { return bytesSent_.load(); }
    // Waits until bytesSent() reaches count: the server counts a piece once its write has
    // returned, which can be after the client has read it. False at the deadline.
    bool waitUntilSent(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The most memory seen in use while sending, less the amount when the server was made.
    std::size_t memoryGrowth() const;

    // The memory this process uses now: its resident set size, or under a sanitizer, whose
    // quarantine and shadow memory swell the resident size, the heap bytes still allocated.
    static std::size_t memoryInUse();

private:
    void sent(std::size_t count);

    std::size_t memoryAtStart_;
    std::atomic<std::size_t> bytesSent_{0};
    std::atomic<std::size_t> peakMemory_{0};
    LocalHTTPServer server_;  // last: stops before the counters its handlers use go
};

}  // namespace nz::test
