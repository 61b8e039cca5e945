/*
 * Fills a vector of the requested size with OpenSSL random bytes, or throws
 * SecureRandomUnavailable.
 */
#include "Support/SecureRandom.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace nz {

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // RAND_bytes takes an int count, so larger requests are filled in pieces of at most
        // INT_MAX bytes.
        const auto chunk = static_cast<int>(std::min<std::size_t>(count - filled, INT_MAX));
        if (RAND_bytes(bytes.data() + filled, chunk) != 1) throw SecureRandomUnavailable();
        filled += static_cast<std::size_t>(chunk);
    }
    return bytes;
}

}  // namespace nz
