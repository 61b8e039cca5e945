#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "Platform/Bundle.hpp"
#include "Support/URL.hpp"
#include "Updates/ManualUpdateError.hpp"

namespace nz {

// The trust anchor of the manual update check: where the signed update envelope is fetched
// and which Ed25519 keys may sign it. Comes only from the bundle resource UpdateTrust.json.
struct UpdateTrustConfiguration {
    static constexpr std::size_t maximumResourceByteCount = 16'384;
    static constexpr std::size_t maximumKeyCount = 16;
    static constexpr std::size_t maximumKeyIdentifierByteCount = 64;

    URL manifestURL;                                              // passed the strict https address check
    std::map<std::string, std::vector<std::uint8_t>> publicKeys;  // key id -> 32-byte raw key

    // Reads the bundle's "UpdateTrust" "json" resource without following a symbolic link and
    // with a size bound, then decodes it. Throws ManualUpdateError: trustResourceUnavailable
    // for a missing, linked, irregular, empty, oversized or unreadable file, else decode's.
    static UpdateTrustConfiguration bundled(const Bundle& bundle);
    // Throws ManualUpdateError for every fault of the document.
    static UpdateTrustConfiguration decode(std::span<const std::uint8_t> data);

    bool operator==(const UpdateTrustConfiguration&) const = default;
};

}  // namespace nz
