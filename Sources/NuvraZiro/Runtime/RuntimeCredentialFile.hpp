#pragma once

#include <map>
#include <optional>
#include <string>

namespace nz {

// The bytes of the one-time credential file both roads hand their runtime.
struct RuntimeCredentialFile {
    // One JSON object, keys sorted, no white space, "/" escaped; nothing for text that is not
    // UTF-8 (each road words that failure itself).
    static std::optional<std::string> contents(const std::map<std::string, std::string>& environment);
};

}  // namespace nz
