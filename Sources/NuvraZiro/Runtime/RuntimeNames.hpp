#pragma once

#include <string>
#include <string_view>

namespace nz {

// The names a runtime launch gives out and the checks every launched name passes, shared by
// both roads: container names, ownership tokens and one-time file names end up in command lines
// and file paths, so only lower-case ASCII letters, digits and "-" (file names also ".") pass.
struct RuntimeNames {
    // From a fresh random UUID each: "nuvra-code-" and 24 lower-case hex digits; the lower-cased
    // UUID text; its 32 lower-case hex digits.
    static std::string makeContainerName();
    static std::string makeOwnershipToken();
    static std::string makeBootstrapIdentifier();

    static bool isSafeContainerIdentifier(std::string_view name);  // 1 to 63 characters
    static bool isSafeOwnershipToken(std::string_view token);      // 1 to 64 characters
    static bool isSafeBootstrapFileName(std::string_view name);    // 1 to 96, no leading "."
    // 1 to 64 digits and lower-case letters: the part that tells one start's files apart.
    static bool isSafeBootstrapIdentifier(std::string_view identifier);
};

}  // namespace nz
