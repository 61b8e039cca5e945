/*
 * Keeps an OpenSSL EVP digest context inside a hidden Context, so the header needs no OpenSSL
 * types. The constructor selects SHA-256, update feeds bytes and finalHex ends the computation.
 */
#include "Support/SHA256Digest.hpp"

#include <stdexcept>

#include <openssl/evp.h>

#include "Support/Text.hpp"

namespace nz {

struct SHA256Digest::Context {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> handle{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

SHA256Digest::SHA256Digest() : context_(std::make_unique<Context>()) {
    if (!context_->handle || EVP_DigestInit_ex(context_->handle.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
}

SHA256Digest::~SHA256Digest() = default;

void SHA256Digest::update(const void* bytes, std::size_t count) {
    // Empty input returns before OpenSSL, so a null pointer with a zero count is accepted.
    if (count == 0) return;
    if (EVP_DigestUpdate(context_->handle.get(), bytes, count) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string SHA256Digest::finalHex() {
    // EVP_MAX_MD_SIZE fits any digest; length receives the actual size, 32 bytes for SHA-256,
    // giving 64 hex characters.
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->handle.get(), value, &length) != 1) throw std::runtime_error("SHA-256 failed");
    return hexString(value, length);
}

std::string SHA256Digest::hex(std::string_view bytes) {
    SHA256Digest digest;
    digest.update(bytes);
    return digest.finalHex();
}

}  // namespace nz
