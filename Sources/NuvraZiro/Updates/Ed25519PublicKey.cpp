#include "Updates/Ed25519PublicKey.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace nz {

namespace {

using Encoding = std::array<std::uint8_t, Ed25519PublicKey::rawByteCount>;

// The y coordinates (little-endian, sign bit clear) of the eight points of order 1, 2, 4 and 8:
// y = 1 (identity), y = p - 1 (order 2), y = 0 (the two of order 4) and two values that each
// give a pair of order-8 points. With either sign bit these are small-order points, or, where
// x is 0, a non-canonical spelling of one.
constexpr std::array<Encoding, 5> smallOrderYCoordinates{{
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
}};

// y at or above p = 2^255 - 19 is not canonical: p is ed ff .. ff 7f little-endian.
bool isNonCanonical(const Encoding& y) {
    return y[31] == 0x7f &&
           std::all_of(y.begin() + 1, y.begin() + 31, [](std::uint8_t byte) { return byte == 0xff; }) && y[0] >= 0xed;
}

bool isWeakKey(std::span<const std::uint8_t> bytes) {
    Encoding y{};
    std::copy(bytes.begin(), bytes.end(), y.begin());
    y[31] &= 0x7f;  // the sign of x
    return isNonCanonical(y) ||
           std::find(smallOrderYCoordinates.begin(), smallOrderYCoordinates.end(), y) != smallOrderYCoordinates.end();
}

}  // namespace

struct Ed25519PublicKey::Key {
    explicit Key(EVP_PKEY* key) : pkey(key) {}
    ~Key() { EVP_PKEY_free(pkey); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    EVP_PKEY* pkey;
};

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRawRepresentation(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != rawByteCount || isWeakKey(bytes)) return std::nullopt;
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
