/*
 * Serves test bodies over a loopback HTTP server and tracks how much memory the process holds
 * while they stream. Each route's provider writes the same 256 KiB block of 'b' bytes, then calls
 * sent. sent adds to the byte counter and, each time a 4 MiB boundary is crossed, samples
 * memoryInUse into a running peak. memoryGrowth subtracts the reading taken at construction from
 * that peak. The counters are atomics because the handlers run on the server's threads while the
 * test reads them.
 */
#include "StreamingBodyServer.hpp"

#include "Eventually.hpp"

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC ships the sanitizer runtimes without their interface headers; this is their declaration.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <fstream>
#include <string>

namespace nz::test {

namespace {

constexpr std::size_t pieceBytes = 256 * 1024;

const std::string& piece() {
    static const std::string bytes(pieceBytes, 'b');
    return bytes;
}

}  // namespace

std::size_t StreamingBodyServer::memoryInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // The second field of statm is the resident page count; if the file can't be read, both stay 0
    // and the result is 0.
    std::ifstream statm("/proc/self/statm");
    std::size_t totalPages = 0;
    std::size_t residentPages = 0;
    statm >> totalPages >> residentPages;
    return residentPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

StreamingBodyServer::StreamingBodyServer()
    : memoryAtStart_(memoryInUse()), peakMemory_(memoryAtStart_), server_([this](httplib::Server& routes) {
          routes.Get(R"(/bytes/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
              const std::size_t size = std::stoull(request.matches[1]);
              response.set_content_provider(size, "application/octet-stream",
                                            [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                                // Writes at most one piece per call, so a body
                                                // longer than 256 KiB is served over several calls
                                                // for what remains. A failed write, as when the
                                                // client closes, returns false and ends the
                                                // response.
                                                const auto count = std::min(length, pieceBytes);
                                                (void)offset;
                                                if (!sink.write(piece().data(), count)) return false;
                                                sent(count);
                                                return true;
                                            });
          });
          routes.Get("/endless", [this](const httplib::Request&, httplib::Response& response) {
              response.set_chunked_content_provider("application/octet-stream",
                                                    [this](std::size_t, httplib::DataSink& sink) {
                                                        if (!sink.write(piece().data(), piece().size())) return false;
                                                        sent(piece().size());
                                                        return true;
                                                    });
          });
      }) {}

nz::URL StreamingBodyServer::url(std::size_t byteCount) const {
    return server_.url("/bytes/" + std::to_string(byteCount));
}

bool StreamingBodyServer::waitUntilSent(std::size_t count, std::chrono::milliseconds timeout) const {
    return eventually([&] { return bytesSent_.load() >= count; }, timeout);
}

nz::URL StreamingBodyServer::endlessURL() const { return server_.url("/endless"); }

std::size_t StreamingBodyServer::memoryGrowth() const {
    const auto peak = peakMemory_.load();
    // Returns 0 rather than wrapping when memory never rose above the starting reading.
    return peak > memoryAtStart_ ? peak - memoryAtStart_ : 0;
}

void StreamingBodyServer::sent(std::size_t count) {
    // The test below is true just when this add crossed a multiple of 4 MiB. With 256 KiB pieces,
    // a total of 4194304 leaves remainder 0 and is sampled, so every 16th piece takes a sample.
    const auto total = bytesSent_.fetch_add(count) + count;
    // Sampling every 4 MiB is enough to see a body being kept.
    if (total % (4 * 1024 * 1024) < count) {
        const auto now = memoryInUse();
        auto peak = peakMemory_.load();
        // On failure compare_exchange_weak reloads peak, so the loop ends once this store wins or
        // another thread has already recorded a higher value.
        while (now > peak && !peakMemory_.compare_exchange_weak(peak, now)) {
        }
    }
}

}  // namespace nz::test
