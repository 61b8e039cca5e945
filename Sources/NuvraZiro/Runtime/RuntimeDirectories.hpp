#pragma once

#include <cstdint>
#include <optional>

#include "Support/URL.hpp"

namespace nz {

// The runtime's owner-only directories. All throw RuntimeFilesystemError::unsafe; none follows a
// symbolic link.
struct RuntimeDirectories {
    // The entry must be a real directory (created 0700 when missing and asked to), owned by the
    // owner when one is given; with a mode, that mode is set on the open descriptor and checked.
    static void requireSecure(const URL& url, bool createIfMissing, std::optional<std::uint32_t> expectedOwner,
                              std::optional<std::uint16_t> enforcedMode);
    // Creates and secures (0700, owner) every directory from the support directory down to the
    // prepared one, which must lie strictly inside it, also after resolving links. The support
    // directory's parent must exist; it is set to 0700 as well.
    static void prepareTree(const URL& runtimeSupportDirectory, const URL& preparedDirectory,
                            std::uint32_t expectedOwner);
    // Flushes a directory (0700, owner) so that a creation or deletion in it is durable.
    static void synchronize(const URL& url, std::uint32_t expectedOwner);
};

}  // namespace nz
