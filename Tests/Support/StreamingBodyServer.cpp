#include "StreamingBodyServer.hpp"

#include <unistd.h>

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

std::size_t StreamingBodyServer::residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t totalPages = 0;
    std::size_t residentPages = 0;
    statm >> totalPages >> residentPages;
    return residentPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

StreamingBodyServer::StreamingBodyServer()
    : residentAtStart_(residentBytes()),
      peakResident_(residentAtStart_),
      server_([this](httplib::Server& routes) {
          routes.Get(R"(/bytes/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
              const std::size_t size = std::stoull(request.matches[1]);
              response.set_content_provider(size, "application/octet-stream",
                                            [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                                const auto count = std::min(length, pieceBytes);
                                                (void)offset;
                                                if (!sink.write(piece().data(), count)) return false;
                                                sent(count);
                                                return true;
                                            });
          });
          routes.Get("/endless", [this](const httplib::Request&, httplib::Response& response) {
              response.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                  if (!sink.write(piece().data(), piece().size())) return false;
                  sent(piece().size());
                  return true;
              });
          });
      }) {}

nz::URL StreamingBodyServer::url(std::size_t byteCount) const {
    return server_.url("/bytes/" + std::to_string(byteCount));
}

nz::URL StreamingBodyServer::endlessURL() const { return server_.url("/endless"); }

std::size_t StreamingBodyServer::residentGrowth() const {
    const auto peak = peakResident_.load();
    return peak > residentAtStart_ ? peak - residentAtStart_ : 0;
}

void StreamingBodyServer::sent(std::size_t count) {
    const auto total = bytesSent_.fetch_add(count) + count;
    // Sampling every 4 MiB is enough to see a body being kept.
    if (total % (4 * 1024 * 1024) < count) {
        const auto now = residentBytes();
        auto peak = peakResident_.load();
        while (now > peak && !peakResident_.compare_exchange_weak(peak, now)) {
        }
    }
}

}  // namespace nz::test
