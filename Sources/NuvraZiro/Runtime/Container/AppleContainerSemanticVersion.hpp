#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nz {

// A major.minor.patch version of the container tool or its API server, ordered major first.
struct AppleContainerSemanticVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    // "1.2.3" with surrounding white space and a pre-release suffix ("-rc.1") ignored. Exactly
    // three non-negative decimal parts (a leading "+" is accepted), each within 64 bits.
    static std::optional<AppleContainerSemanticVersion> parse(std::string_view text);
    // The first version in a longer text ("container-apiserver version 1.3.0 (build 26.0)"):
    // the text is cut at every character that is neither numeric nor ".", and the first piece
    // that parse() accepts is the answer.
    static std::optional<AppleContainerSemanticVersion> first(std::string_view text);

    // "major.minor.patch" in decimal.
    std::string text() const;

    auto operator<=>(const AppleContainerSemanticVersion&) const = default;
};

}  // namespace nz
