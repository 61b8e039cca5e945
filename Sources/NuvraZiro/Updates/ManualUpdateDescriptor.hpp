#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "Support/URL.hpp"

namespace nz {

// One verified build the user may download and install by hand.
struct ManualUpdateDescriptor {
    std::string productId;
    std::string channel;
    std::string version;
    std::int64_t build = 0;
    std::string minimumSystemVersion;  // as written in the claims
    std::chrono::system_clock::time_point publishedAt;
    URL artifactURL;
    std::int64_t artifactBytes = 0;
    std::string artifactSHA256;  // lower-case hexadecimal, as written
    std::optional<URL> releaseNotesURL;

    // "ManualUpdateDescriptor(productId: …, channel: …, version: …, build: …)"; addresses and
    // digest never appear in it.
    std::string description() const;

    bool operator==(const ManualUpdateDescriptor&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const ManualUpdateDescriptor& descriptor);
// GoogleTest prints the descriptor's own text form.
void PrintTo(const ManualUpdateDescriptor& descriptor, std::ostream* stream);

}  // namespace nz
