#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace nz {

// An incremental SHA-256 computation (OpenSSL), for data that is fed in pieces.
class SHA256Digest {
public:
    SHA256Digest();
    ~SHA256Digest();
    SHA256Digest(const SHA256Digest&) = delete;
    SHA256Digest& operator=(const SHA256Digest&) = delete;

    void update(const void* bytes, std::size_t count);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest as 64 lower-case hexadecimal characters. Ends the computation.
    std::string finalHex();

    static std::string hex(std::string_view bytes);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace nz
