#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/URL.hpp"

namespace nz {

// The two one-time files of one start, both in the runtime state directory: the token file and
// the credential file. They exist only between their creation and the runtime's first answer
// (or the failed start), so every operation here is strict about who owns what and never
// follows a symbolic link. Failures throw RuntimeFilesystemError::unsafe unless said otherwise.
struct OneTimeBootstrapFiles {
    URL tokenFileURL;
    URL credentialFileURL;

    // The files of the start with this identifier: "runtime-token-<identifier>.txt" and
    // "runtime-credentials-<identifier>.json" in the state directory.
    static OneTimeBootstrapFiles named(const URL& stateDirectory, std::string_view identifier);

    // Creates the file exclusively with mode 0600 in a 0700 directory of the owner, writes the
    // contents whole, flushes file and directory and checks the result; on failure nothing of it
    // is left behind.
    static void create(const URL& url, std::string_view contents, std::uint32_t expectedOwner);
    // Deletes the files (of one directory) and flushes the directory; never fails.
    static void remove(const std::vector<URL>& urls, std::uint32_t expectedOwner) noexcept;
    // The one-time file names: prefix, identifier, suffix.
    static const std::vector<std::pair<std::string, std::string>>& namePatterns();
    // Deletes what an earlier start left when the app died before removing its one-time files:
    // every regular file of the owner directly in the directory (0700, owner) whose name is a
    // pattern's prefix, a bootstrap identifier (1 to 64 digits and lower-case letters) and its
    // suffix. Links, other entries and other names stay; nothing is followed. Flushes the
    // directory when something went away. Returns how many files went; never fails.
    static std::size_t removeLeftovers(const URL& directory,
                                       const std::vector<std::pair<std::string, std::string>>& patterns,
                                       std::uint32_t expectedOwner) noexcept;

    bool operator==(const OneTimeBootstrapFiles&) const = default;
};

}  // namespace nz
