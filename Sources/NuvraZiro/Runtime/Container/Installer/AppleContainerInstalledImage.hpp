#pragma once

#include <string>

namespace nz {

// The runtime image as the container tool's local store holds it: the installer's tag and the
// image's content digest ("sha256:" + 64 lower-case hexadecimal digits).
struct AppleContainerInstalledImage {
    std::string localTag;
    std::string digest;

    // The reference pinned by digest that a container configuration runs: tag "@" digest.
    std::string immutableReference() const { return localTag + "@" + digest; }

    bool operator==(const AppleContainerInstalledImage&) const = default;
};

}  // namespace nz
