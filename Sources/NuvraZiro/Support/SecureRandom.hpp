#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace nz {

// Cryptographically secure random bytes (OpenSSL RAND_bytes). Throws
// SecureRandomUnavailable when the generator fails.
std::vector<std::uint8_t> secureRandomBytes(std::size_t count);

struct SecureRandomUnavailable : std::exception {
    const char* what() const noexcept override { return "secure random generator failed"; }
};

}  // namespace nz
