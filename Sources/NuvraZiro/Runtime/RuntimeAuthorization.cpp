/*
 * Makes and checks the runtime's bearer token. The constructor accepts only 43 unpadded base64url
 * characters. secureRandom() encodes 32 random bytes and passes them through that same check, and
 * turns failures of the generator into randomGenerationFailed. Every text form of the token prints
 * the redacted text.
 */
#include "Runtime/RuntimeAuthorization.hpp"

#include <ostream>
#include <vector>

#include "Support/SecureRandom.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

// 32 bytes are 256 bits. At 6 bits per character that is 42.67 characters, rounded up to 43, with
// no padding.
constexpr std::size_t tokenLength = 43;
constexpr std::size_t randomByteCount = 32;

// The URL-safe alphabet. "+", "/" and the "=" padding character are rejected.
bool isBase64URLCharacter(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '_';
}

}  // namespace

std::string RuntimeAuthorizationError::description() const {
    switch (case_) {
    case Case::invalidToken: return "Runtime authorization token is invalid";
    case Case::randomGenerationFailed: return "Runtime authorization token could not be generated";
    }
    return "Runtime authorization token is invalid";
}

// The length is checked first and then each byte. A padded 44-character form, or any whitespace,
// throws invalidToken.
RuntimeAuthorization::RuntimeAuthorization(std::string token) : token_(std::move(token)) {
    if (token_.size() != tokenLength) throw RuntimeAuthorizationError::invalidToken();
    for (unsigned char byte : token_) {
        if (!isBase64URLCharacter(byte)) throw RuntimeAuthorizationError::invalidToken();
    }
}

// Only SecureRandomUnavailable is translated; other exceptions pass through. A short result is
// also treated as a failure.
RuntimeAuthorization RuntimeAuthorization::secureRandom() {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = secureRandomBytes(randomByteCount);
    } catch (const SecureRandomUnavailable&) {
        throw RuntimeAuthorizationError::randomGenerationFailed();
    }
    if (bytes.size() != randomByteCount) throw RuntimeAuthorizationError::randomGenerationFailed();
    return RuntimeAuthorization(base64URLEncodedUnpadded(bytes));
}

// The value is never read, so the token cannot reach a log through this operator.
std::ostream& operator<<(std::ostream& stream, const RuntimeAuthorization&) {
    return stream << RuntimeAuthorization::redactedDescription;
}

void PrintTo(const RuntimeAuthorization& authorization, std::ostream* stream) { *stream << authorization; }

// Every call of make draws a new token.
RuntimeAuthorizationFactory RuntimeAuthorizationFactory::secure() {
    return RuntimeAuthorizationFactory{[] { return RuntimeAuthorization::secureRandom(); }};
}

}  // namespace nz
