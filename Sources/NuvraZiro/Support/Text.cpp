/*
 * Text helpers for UTF-8 byte strings. Trimming, line splitting, lossy decoding and validation
 * walk the bytes one scalar at a time with ICU's U8_NEXT. Character counting and slicing ask an
 * ICU character break iterator for grapheme cluster boundaries as byte offsets and cut the input
 * at them. The decoder returns ill-formed bytes as negative values, which neither trimming
 * predicate nor the line-break test matches, so such bytes are kept. The ASCII, hex and base64url
 * helpers work byte by byte.
 */
#include "Support/Text.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace nz {

namespace {

// Decodes one scalar at `offset` (advancing it); a negative value marks an ill-formed subpart,
// which ICU consumes as one maximal subpart.
UChar32 nextScalar(std::string_view text, std::size_t& offset) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(offset);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    offset = static_cast<std::size_t>(i);
    return c;
}

// Foundation's whitespacesAndNewlines is General Category Z* plus U+0009-U+000D and U+0085,
// which is exactly the White_Space property.
bool isWhitespaceOrNewline(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
// Tab is listed apart because it is a control character, not a space separator; the other
// line-break controls pass neither test and are never trimmed here.
bool isHorizontalWhitespace(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

template <typename Predicate>
std::string trimming(std::string_view text, Predicate shouldTrim) {
    // Scan forward once, remembering where the last kept scalar ends.
    std::size_t offset = 0;
    // start holds text.size() as a mark for "no kept scalar yet"; a kept scalar always starts
    // below that. For "  ab \n" with the newline-aware predicate, start ends at 2 and end at 4,
    // giving "ab". Text made only of trimmed scalars leaves start at size and end at 0, which
    // returns empty text.
    std::size_t start = text.size();
    std::size_t end = 0;
    while (offset < text.size()) {
        const std::size_t before = offset;
        const UChar32 c = nextScalar(text, offset);
        if (!shouldTrim(c)) {
            if (start == text.size()) start = before;
            end = offset;
        }
    }
    if (start >= end) return {};
    return std::string(text.substr(start, end - start));
}

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

struct BreakIteratorDeleter {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct UTextDeleter {
    void operator()(UText* text) const { utext_close(text); }
};

// Grapheme cluster boundaries (byte offsets) of UTF-8 text, in order, 0 and size included.
std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries;
    // Empty text skips ICU and yields the single boundary 0, so size() - 1 still counts clusters,
    // here zero.
    if (text.empty()) {
        boundaries.push_back(0);
        return boundaries;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads the caller's bytes in place, so the iterator's positions are UTF-8 byte
    // offsets into text; the deleters close both ICU objects on every path, the throws included.
    std::unique_ptr<UText, UTextDeleter> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (U_FAILURE(status)) throw std::runtime_error("ICU could not open the text");
    std::unique_ptr<UBreakIterator, BreakIteratorDeleter> iterator(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) throw std::runtime_error("ICU has no character break iterator");
    ubrk_setUText(iterator.get(), utext.get(), &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU could not iterate the text");
    for (int32_t position = ubrk_first(iterator.get()); position != UBRK_DONE; position = ubrk_next(iterator.get())) {
        boundaries.push_back(static_cast<std::size_t>(position));
    }
    return boundaries;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) { return trimming(text, isWhitespaceOrNewline); }

std::string trimmingWhitespace(std::string_view text) { return trimming(text, isHorizontalWhitespace); }

bool isBlank(std::string_view text) { return trimmingWhitespaceAndNewlines(text).empty(); }

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t lineStart = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t before = offset;
        const UChar32 c = nextScalar(text, offset);
        if (!isLineBreak(c)) continue;
        lines.emplace_back(text.substr(lineStart, before - lineStart));
        // A CR directly followed by LF consumes the LF too, so "a\r\nb\n" gives "a" and "b", and
        // the trailing LF leaves lineStart at the end.
        if (c == '\r' && offset < text.size() && text[offset] == '\n') ++offset;
        lineStart = offset;
    }
    // Only a last line without a break is added here; empty text yields no lines, and "\n\n"
    // yields two empty ones.
    if (lineStart < text.size()) lines.emplace_back(text.substr(lineStart));
    return lines;
}

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t before = offset;
        const UChar32 c = nextScalar(bytes, offset);
        // Each negative result, one maximal ill-formed subpart however many bytes long, becomes a
        // single replacement character; well-formed scalars are copied byte for byte.
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(before, offset - before));
        }
    }
    return out;
}

bool isValidUTF8(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (nextScalar(bytes, offset) < 0) return false;
    }
    return true;
}

std::string prefixCharacters(std::string_view text, std::size_t maxCharacters) {
    const auto boundaries = graphemeBoundaries(text);
    // boundaries holds one more entry than there are clusters. For "ab" they are 0, 1, 2:
    // maxCharacters 1 cuts at byte 1 giving "a", while 2 or more returns the whole text.
    if (maxCharacters + 1 >= boundaries.size()) return std::string(text);
    return std::string(text.substr(0, boundaries[maxCharacters]));
}

std::string suffixCharacters(std::string_view text, std::size_t maxCharacters) {
    const auto boundaries = graphemeBoundaries(text);
    if (maxCharacters + 1 >= boundaries.size()) return std::string(text);
    // Counts back from the final boundary: for "abc" (0, 1, 2, 3) and maxCharacters 1, index 2
    // gives "c".
    return std::string(text.substr(boundaries[boundaries.size() - 1 - maxCharacters]));
}

std::size_t characterCount(std::string_view text) { return graphemeBoundaries(text).size() - 1; }

std::string suffixWithinUTF8Length(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    const auto boundaries = graphemeBoundaries(text);
    // The first boundary at or after size - maxBytes starts the tail; the final boundary equals
    // size, so one is always found. For "a" plus a two-byte é (boundaries 0, 1, 3), maxBytes 2
    // keeps "é" and maxBytes 1 gives empty text.
    const auto start = std::lower_bound(boundaries.begin(), boundaries.end(), text.size() - maxBytes);
    return std::string(text.substr(*start));
}

std::string lowercasedASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte sequences lie outside A to Z, so UTF-8 stays intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string hexString(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

bool isLowercaseHexSHA256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char character) {
               return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
           });
}

std::string base64URLEncodedUnpadded(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return {};
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL,
    // hence the extra byte; its returned count leaves the NUL out. For 4 bytes: 9 allocated, 8
    // written, two padding characters dropped, 6 kept.
    std::string out(4 * ((count + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(count));
    out.resize(static_cast<std::size_t>(written));
    while (!out.empty() && out.back() == '=') out.pop_back();
    // The standard alphabet's "+" and "/" become the URL-safe "-" and "_".
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

}  // namespace nz
