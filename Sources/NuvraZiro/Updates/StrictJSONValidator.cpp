/*
 * Checks a JSON document's grammar by recursive descent over raw bytes, building no values.
 * validate() creates one StrictJSONParser per call, which moves a single cursor forward.
 * parseValue dispatches on the first byte to the string, array, object, literal or number routine,
 * and each routine advances the cursor past its token. Containers pass their depth down and refuse
 * nesting beyond the limit; each object keeps its own set of NFC-normalised keys to detect
 * duplicates. Strings are scanned by hand and then decoded by nlohmann, the same decoder that
 * later reads the document.
 */
#include "Updates/StrictJSONValidator.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace nz {
namespace {

using Error = StrictJSONValidationError;

// Any byte of 0x80 or above means non-ASCII; pure ASCII keys skip ICU entirely.
bool isASCII(const std::string& text) {
    for (const unsigned char byte : text) {
        if (byte >= 0x80) return false;
    }
    return true;
}

// Canonically equivalent keys must collide, so keys are compared in NFC. ASCII is already NFC.
std::string canonicalKey(std::string key) {
    if (isASCII(key)) return key;
    // Failing to obtain the NFC instance or to normalise is reported as malformed.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw Error::malformed();
    const icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(key), status);
    if (U_FAILURE(status)) throw Error::malformed();
    std::string result;
    normalized.toUTF8String(result);
    return result;
}

// Holds a view of the bytes, not a copy, so the document must outlive the parser; position_ only
// ever increases.
class StrictJSONParser {
public:
    StrictJSONParser(std::span<const std::uint8_t> bytes, std::int64_t maximumDepth)
        : bytes_(bytes), maximumDepth_(maximumDepth) {}

    bool atEnd() const { return position_ >= bytes_.size(); }

    // Only the four JSON whitespace bytes count: space, tab, LF and CR.
    void skipWhitespace() {
        while (!atEnd()) {
            const auto byte = bytes_[position_];
            if (byte != 0x20 && byte != 0x09 && byte != 0x0A && byte != 0x0D) return;
            ++position_;
        }
    }

    void parseValue(std::int64_t depth) {
        if (depth > maximumDepth_) throw Error::excessiveNesting();
        if (atEnd()) throw Error::malformed();
        // Literals are matched byte for byte, so "True" or "nul" are malformed.
        switch (bytes_[position_]) {
        case '"': parseString(); return;
        case '[': parseArray(depth); return;
        case '{': parseObject(depth); return;
        case 't': consumeLiteral("true"); return;
        case 'f': consumeLiteral("false"); return;
        case 'n': consumeLiteral("null"); return;
        default: break;
        }
        const auto byte = bytes_[position_];
        // A number must start with '-' or a digit; '+', '.' or any other byte is malformed.
        if (byte == '-' || (byte >= '0' && byte <= '9')) {
            parseNumber();
            return;
        }
        throw Error::malformed();
    }

private:
    void parseObject(std::int64_t depth) {
        // A container at depth equal to the maximum is refused. With a maximum of 32, a container
        // at depth 31 is accepted and one at 32 throws excessiveNesting, while a scalar at depth
        // 32 inside it still parses.
        if (depth >= maximumDepth_) throw Error::excessiveNesting();
        ++position_;  // "{"
        skipWhitespace();
        if (atEnd()) throw Error::malformed();
        if (bytes_[position_] == '}') {
            ++position_;
            return;
        }
        // The set is per object, so the same key in sibling or nested objects is allowed.
        std::unordered_set<std::string> keys;
        while (true) {
            if (atEnd() || bytes_[position_] != '"') throw Error::malformed();
            if (!keys.insert(canonicalKey(parseString())).second) throw Error::duplicateKey();
            skipWhitespace();
            if (atEnd() || bytes_[position_] != ':') throw Error::malformed();
            ++position_;
            skipWhitespace();
            parseValue(depth + 1);
            skipWhitespace();
            if (atEnd()) throw Error::malformed();
            // The byte after a value is consumed; only '}' or ',' may follow.
            const auto byte = bytes_[position_++];
            if (byte == '}') return;
            if (byte != ',') throw Error::malformed();
            // A comma must be followed by a key, so {"a":1,} fails the quotation-mark check at the
            // top of the loop.
            skipWhitespace();
            if (atEnd()) throw Error::malformed();
        }
    }

    void parseArray(std::int64_t depth) {
        if (depth >= maximumDepth_) throw Error::excessiveNesting();
        ++position_;  // "["
        skipWhitespace();
        // At the end of input this falls through to parseValue, which throws malformed.
        if (!atEnd() && bytes_[position_] == ']') {
            ++position_;
            return;
        }
        while (true) {
            // A trailing comma such as [1,] makes parseValue see ']' and throw malformed.
            parseValue(depth + 1);
            skipWhitespace();
            if (atEnd()) throw Error::malformed();
            const auto byte = bytes_[position_++];
            if (byte == ']') return;
            if (byte != ',') throw Error::malformed();
            skipWhitespace();
        }
    }

    static bool isHexDigit(std::uint8_t byte) {
        return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
    }

    // Scans the token, then lets the ordinary decoder judge its Unicode (UTF-8 validity,
    // surrogate pairs) so that validator and decoder cannot disagree on a string.
    std::string parseString() {
        // start includes the opening quotation mark, so the token handed to the decoder is a
        // complete JSON string literal.
        const std::size_t start = position_;
        ++position_;  // opening quotation mark
        while (true) {
            if (atEnd()) throw Error::malformed();
            const auto byte = bytes_[position_];
            if (byte == '"') break;
            // Raw bytes below 0x20 are refused inside strings; bytes of 0x80 and above pass here
            // and are left to the decoder.
            if (byte < 0x20) throw Error::malformed();
            if (byte != '\\') {
                ++position_;
                continue;
            }
            // A backslash as the last byte cannot begin an escape.
            if (position_ + 1 >= bytes_.size()) throw Error::malformed();
            const auto escaped = bytes_[position_ + 1];
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': position_ += 2; break;
            case 'u':
                // Needs six bytes from position_: the backslash, 'u' and four hex digits.
                if (bytes_.size() - position_ < 6) throw Error::malformed();
                for (std::size_t i = 2; i < 6; ++i) {
                    if (!isHexDigit(bytes_[position_ + i])) throw Error::malformed();
                }
                position_ += 6;
                break;
            default: throw Error::malformed();
            }
        }
        ++position_;  // closing quotation mark
        const auto token = bytes_.subspan(start, position_ - start);
        // Non-throwing decode; anything the decoder refuses is not a string and is reported as
        // malformed.
        const auto decoded = nlohmann::json::parse(token.begin(), token.end(), nullptr, /*allow_exceptions=*/false);
        if (!decoded.is_string()) throw Error::malformed();
        return decoded.get<std::string>();
    }

    void consumeLiteral(std::string_view literal) {
        // No underflow: parseValue dispatches here only when the cursor is not at the end.
        if (bytes_.size() - position_ < literal.size()) throw Error::malformed();
        for (std::size_t i = 0; i < literal.size(); ++i) {
            if (bytes_[position_ + i] != static_cast<std::uint8_t>(literal[i])) throw Error::malformed();
        }
        position_ += literal.size();
    }

    // The bounds check keeps number scanning from reading past the last byte.
    bool digitAt(std::size_t index) const {
        return index < bytes_.size() && bytes_[index] >= '0' && bytes_[index] <= '9';
    }

    void skipDigits() {
        while (digitAt(position_)) ++position_;
    }

    void parseNumber() {
        if (bytes_[position_] == '-') ++position_;
        if (!digitAt(position_)) throw Error::malformed();
        // A leading zero must stand alone: "0" and "0.5" pass, "01" throws, and a bare "-" already
        // failed the check above.
        if (bytes_[position_] == '0') {
            ++position_;
            if (digitAt(position_)) throw Error::malformed();
        } else {
            skipDigits();
        }
        // A fraction needs at least one digit, so "1." is malformed.
        if (!atEnd() && bytes_[position_] == '.') {
            ++position_;
            if (!digitAt(position_)) throw Error::malformed();
            skipDigits();
        }
        // An exponent takes an optional sign and then at least one digit, so "1e" and "1e+" are
        // malformed.
        if (!atEnd() && (bytes_[position_] == 'e' || bytes_[position_] == 'E')) {
            ++position_;
            if (!atEnd() && (bytes_[position_] == '+' || bytes_[position_] == '-')) ++position_;
            if (!digitAt(position_)) throw Error::malformed();
            skipDigits();
        }
    }

    std::span<const std::uint8_t> bytes_;
    std::int64_t maximumDepth_;
    std::size_t position_ = 0;
};

}  // namespace

void StrictJSONValidator::validate(std::span<const std::uint8_t> document, std::int64_t maximumNestingDepth) {
    // Empty input and a limit below 1 are refused before any parsing.
    if (document.empty() || maximumNestingDepth < 1) throw Error::malformed();
    StrictJSONParser parser(document, maximumNestingDepth);
    parser.skipWhitespace();
    // The top-level value is at depth 0; any non-whitespace byte after it makes the document
    // malformed.
    parser.parseValue(0);
    parser.skipWhitespace();
    if (!parser.atEnd()) throw Error::malformed();
}

}  // namespace nz
