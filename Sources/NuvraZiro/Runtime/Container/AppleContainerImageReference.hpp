#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nz {

// Image references pinned by a SHA-256 digest: a non-empty name or tag, "@sha256:", then 64
// lower-case hexadecimal digits (ASCII only).
struct AppleContainerImageReference {
    static bool isDigestPinnedImage(std::string_view reference);
    // The part before "@sha256:" of a pinned reference; nothing otherwise.
    static std::optional<std::string> pinnedImageTag(std::string_view reference);
    // "sha256:" and the 64 digits of a pinned reference; nothing otherwise.
    static std::optional<std::string> pinnedImageDigest(std::string_view reference);
    // True for a digest alone, "sha256:" and 64 lower-case hexadecimal digits.
    static bool isPinnedDigest(std::string_view digest);
};

}  // namespace nz
