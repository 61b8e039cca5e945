#include "Updates/Ed25519PublicKey.hpp"

#include <openssl/evp.h>

namespace nz {

struct Ed25519PublicKey::Key {
    explicit Key(EVP_PKEY* key) : pkey(key) {}
    ~Key() { EVP_PKEY_free(pkey); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    EVP_PKEY* pkey;
};

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRawRepresentation(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != rawByteCount) return std::nullopt;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size());
    if (pkey == nullptr) return std::nullopt;
    return Ed25519PublicKey(std::make_shared<const Key>(pkey));
}

bool Ed25519PublicKey::isValidSignature(std::span<const std::uint8_t> signature,
                                        std::span<const std::uint8_t> message) const {
    if (signature.size() != signatureByteCount) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return false;
    // Pure Ed25519: no digest is named, the whole message goes to the one-shot verify.
    bool valid = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                 EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    return valid;
}

}  // namespace nz
