#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

#include "Support/URL.hpp"

namespace nz {

// Downloads the signed update envelope.
class UpdateManifestFetching {
public:
    virtual ~UpdateManifestFetching() = default;
    // Blocking. Returns 1 to maximumByteCount bytes or throws ManualUpdateError.
    virtual std::vector<std::uint8_t> fetchManifest(const URL& url, std::int64_t maximumByteCount,
                                                    std::stop_token stop) = 0;
};

}  // namespace nz
