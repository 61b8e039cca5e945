/*
 * Makes the names for a launch from random UUID text, and checks names against length limits and a
 * small lower-case alphabet. Every made name passes its own check. For example, a container name
 * is 35 characters against a limit of 63.
 */
#include "Runtime/RuntimeNames.hpp"

#include <algorithm>

#include "Support/Text.hpp"
#include "Support/UUID.hpp"

namespace nz {

namespace {

// The UUID text is lower-cased so that its hex letters pass the lower-case checks below.
std::string lowercasedUUID() { return lowercasedASCII(makeUUIDString()); }

std::string withoutHyphens(std::string text) {
    std::erase(text, '-');
    return text;
}

bool isLowerCaseNameCharacter(char character) {
    return (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') || character == '-';
}

bool isSafeName(std::string_view name, std::size_t maximumLength, bool allowDot) {
    return !name.empty() && name.size() <= maximumLength &&
           std::all_of(name.begin(), name.end(), [allowDot](char character) {
               return isLowerCaseNameCharacter(character) || (allowDot && character == '.');
           });
}

}  // namespace

// Example: the 32 hex digits without hyphens are cut to the first 24, and "nuvra-code-" adds 11
// more, 35 characters in all.
std::string RuntimeNames::makeContainerName() { return "nuvra-code-" + withoutHyphens(lowercasedUUID()).substr(0, 24); }

// The 36 characters with hyphens fit within the token limit of 64.
std::string RuntimeNames::makeOwnershipToken() { return lowercasedUUID(); }

std::string RuntimeNames::makeBootstrapIdentifier() { return withoutHyphens(lowercasedUUID()); }

bool RuntimeNames::isSafeContainerIdentifier(std::string_view name) { return isSafeName(name, 63, false); }

bool RuntimeNames::isSafeOwnershipToken(std::string_view token) { return isSafeName(token, 64, false); }

bool RuntimeNames::isSafeBootstrapFileName(std::string_view name) {
    // A dot is allowed but not at the start, so ".", ".." and hidden names are refused.
    return isSafeName(name, 96, true) && !name.starts_with(".");
}

bool RuntimeNames::isSafeBootstrapIdentifier(std::string_view identifier) {
    // Unlike the other checks, "-" is refused here. The 32 hyphen-free digits from
    // makeBootstrapIdentifier still pass.
    return !identifier.empty() && identifier.size() <= 64 &&
           std::all_of(identifier.begin(), identifier.end(), [](char character) {
               return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'z');
           });
}

}  // namespace nz
