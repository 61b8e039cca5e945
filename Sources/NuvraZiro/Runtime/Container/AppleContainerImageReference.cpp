/*
 * Recognises image references pinned to a digest, in the form name@sha256:<hex>, and splits them
 * into their tag and digest. Each query first runs isDigestPinnedImage, which splits the text on
 * "@sha256:" and requires exactly two pieces: a non-empty name and a hex part that
 * isLowercaseHexSHA256 accepts.
 */
#include "Runtime/Container/AppleContainerImageReference.hpp"

#include <algorithm>
#include <vector>

#include "Support/Text.hpp"

namespace nz {

namespace {

constexpr std::string_view digestMarker = "@sha256:";

// Foundation's components(separatedBy:): every occurrence separates, empty pieces kept.
std::vector<std::string_view> components(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Each search restarts after the last separator. For example, "a@@b" split on "@" gives "a",
    // "", "b", and text with no separator gives one piece.
    for (std::size_t found = text.find(separator); found != std::string_view::npos;
         found = text.find(separator, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

bool AppleContainerImageReference::isDigestPinnedImage(std::string_view reference) {
    const auto pieces = components(reference, digestMarker);
    // A second marker gives three pieces and fails, and so does an empty name such as "@sha256:…".
    return pieces.size() == 2 && !pieces[0].empty() && isLowercaseHexSHA256(pieces[1]);
}

std::optional<std::string> AppleContainerImageReference::pinnedImageTag(std::string_view reference) {
    if (!isDigestPinnedImage(reference)) return std::nullopt;
    // The tag is everything before the marker. For example, "repo:1@sha256:<hex>" gives "repo:1".
    return std::string(components(reference, digestMarker).front());
}

std::optional<std::string> AppleContainerImageReference::pinnedImageDigest(std::string_view reference) {
    if (!isDigestPinnedImage(reference)) return std::nullopt;
    // Splitting on "@" and taking the last piece keeps the "sha256:" prefix, even when the name
    // itself contains "@".
    return std::string(components(reference, "@").back());
}

bool AppleContainerImageReference::isPinnedDigest(std::string_view digest) {
    // The prefix test keeps out a digest text that itself holds a name and "@".
    return digest.starts_with("sha256:") && isDigestPinnedImage("image@" + std::string(digest));
}

}  // namespace nz
