#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nz {

// All texts are UTF-8.

// Foundation's trimmingCharacters(in: .whitespacesAndNewlines): Unicode White_Space (U+3000
// included) and the line breaks, at both ends.
std::string trimmingWhitespaceAndNewlines(std::string_view text);
// Foundation's .whitespaces: horizontal white space only (tab and Unicode Zs), at both ends.
std::string trimmingWhitespace(std::string_view text);
// True when the text is empty or only white space and line breaks.
bool isBlank(std::string_view text);

// Splits on every line-break character (LF, VT, FF, CR, NEL, LS, PS), CR LF counting as one.
// A trailing line break does not add an empty last line; empty lines inside are kept.
std::vector<std::string> splitLines(std::string_view text);

// UTF-8 decoding that replaces each maximal ill-formed subpart with one U+FFFD
// (String(decoding:as: UTF8.self)).
std::string decodeUTF8Lossy(std::string_view bytes);
inline std::string decodeUTF8Lossy(const std::vector<std::uint8_t>& bytes) {
    return decodeUTF8Lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
bool isValidUTF8(std::string_view bytes);

// The first maxCharacters extended grapheme clusters (String.prefix).
std::string prefixCharacters(std::string_view text, std::size_t maxCharacters);
// The last maxCharacters extended grapheme clusters (String.suffix).
std::string suffixCharacters(std::string_view text, std::size_t maxCharacters);
std::size_t characterCount(std::string_view text);
// The longest tail of whole extended grapheme clusters whose UTF-8 length is at most maxBytes.
std::string suffixWithinUTF8Length(std::string_view text, std::size_t maxBytes);

std::string lowercasedASCII(std::string_view text);
// Lower-case hex of bytes.
std::string hexString(const std::uint8_t* bytes, std::size_t count);
inline std::string hexString(const std::vector<std::uint8_t>& bytes) { return hexString(bytes.data(), bytes.size()); }
// True for a SHA-256 digest as written by sha256sum and in image digests: exactly 64 of the ASCII
// digits and a to f. Upper case and any other script's digits are refused.
bool isLowercaseHexSHA256(std::string_view text);

// Base64url (RFC 4648 section 5) without padding; encoding only.
std::string base64URLEncodedUnpadded(const std::uint8_t* bytes, std::size_t count);
inline std::string base64URLEncodedUnpadded(const std::vector<std::uint8_t>& bytes) {
    return base64URLEncodedUnpadded(bytes.data(), bytes.size());
}

}  // namespace nz
