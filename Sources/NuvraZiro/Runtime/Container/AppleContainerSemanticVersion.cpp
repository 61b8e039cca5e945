/*
 * Parses container tool version strings into numeric major.minor.patch values. parse is strict: it
 * drops only surrounding white space and a pre-release suffix after the first dash. first scans
 * free text by grapheme cluster, using ICU. It collects runs of numeric characters and dots and
 * returns the first run that parse accepts.
 */
#include "Runtime/Container/AppleContainerSemanticVersion.hpp"

#include <memory>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "Support/Numbers.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

// Swift's split(separator:maxSplits: 1, omittingEmptySubsequences: true): an omitted empty
// piece does not use up the one split.
std::vector<std::string_view> splitOnceAtDash(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '-') continue;
        // Skips a dash with nothing before it. For example, "-1.2.3-rc.1" splits into "1.2.3" and
        // "rc.1".
        const bool appended = index > start;
        if (appended) pieces.push_back(text.substr(start, index - start));
        start = index + 1;
        if (appended) break;
    }
    // Whatever follows the split, or all of the text if no split happened, becomes the last piece.
    // A text made only of dashes gives no pieces.
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

// A user-perceived character counts as numeric when its first scalar has a Unicode numeric type.
bool isNumericCharacter(std::string_view character) {
    std::size_t offset = 0;
    UChar32 scalar = 0;
    // U8_NEXT yields a negative scalar for ill-formed UTF-8, which the next line treats as not
    // numeric.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(character.data()), offset, character.size(), scalar);
    return scalar >= 0 && u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The text's extended grapheme clusters, in order.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> result;
    if (text.empty()) return result;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> iterator(
        ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status), &ubrk_close);
    // utext_openUTF8 and ubrk_open share one status. A failure in either returns the whole text as
    // one character.
    if (U_FAILURE(status)) return {text};
    ubrk_setUText(iterator.get(), utext.get(), &status);
    if (U_FAILURE(status)) return {text};
    // With UTF-8 UText the boundaries are byte offsets.
    int32_t start = ubrk_first(iterator.get());
    // Each pair of adjacent boundaries marks one cluster. An empty text never reaches this loop.
    for (int32_t end = ubrk_next(iterator.get()); end != UBRK_DONE; start = end, end = ubrk_next(iterator.get())) {
        result.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    return result;
}

}  // namespace

std::optional<AppleContainerSemanticVersion> AppleContainerSemanticVersion::parse(std::string_view text) {
    const std::string trimmed = trimmingWhitespaceAndNewlines(text);
    const auto dashPieces = splitOnceAtDash(trimmed);
    // Takes the part before the first real dash. For example, "1.2.3-rc.1" gives "1.2.3".
    const std::string_view core = dashPieces.empty() ? std::string_view(trimmed) : dashPieces.front();

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Walking one step past the end adds the final part. "1.2" gives two parts and fails, while
    // "1..3" gives an empty middle part and fails.
    for (std::size_t index = 0; index <= core.size(); ++index) {
        if (index == core.size() || core[index] == '.') {
            parts.push_back(core.substr(start, index - start));
            start = index + 1;
        }
    }
    if (parts.size() != 3) return std::nullopt;
    std::int64_t values[3];
    for (std::size_t index = 0; index < 3; ++index) {
        if (parts[index].empty()) return std::nullopt;
        const auto value = parseInt64(parts[index]);
        // Negative values and values outside 64 bits are rejected.
        if (!value || *value < 0) return std::nullopt;
        values[index] = *value;
    }
    return AppleContainerSemanticVersion{values[0], values[1], values[2]};
}

std::optional<AppleContainerSemanticVersion> AppleContainerSemanticVersion::first(std::string_view text) {
    std::string token;
    auto tryToken = [&]() -> std::optional<AppleContainerSemanticVersion> {
        if (token.empty()) return std::nullopt;
        auto version = parse(token);
        // The token is cleared even when parsing fails, so the next run of digits starts fresh.
        token.clear();
        return version;
    };
    // In "v2 1.2.3", the token "2" fails at the space and "1.2.3" is then returned at the end of
    // the text.
    for (const std::string_view character : characters(text)) {
        if (character == "." || isNumericCharacter(character)) {
            token.append(character);
        } else if (auto version = tryToken()) {
            return version;
        }
    }
    // Handles a version that runs to the very end of the text.
    return tryToken();
}

std::string AppleContainerSemanticVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace nz
