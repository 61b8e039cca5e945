#pragma once

#include <cstddef>
#include <string_view>

#include "Support/URL.hpp"

namespace nz {

// Checks the runtime build context shipped among the bundle's resources before anything is built
// from it: a real directory holding exactly the files its integrity manifest lists, each with the
// listed SHA-256 digest, no symbolic links or special files anywhere, and six build files with
// usable content. Files are opened relative to directory descriptors without following links, so
// what is checked is what is read.
class RuntimeBuildContextVerifier {
public:
    static constexpr std::string_view manifestName = "ContainerRuntime.MANIFEST.sha256";
    static constexpr std::size_t maximumManifestBytes = 4'194'304;
    static constexpr std::size_t maximumManifestLines = 4'096;
    static constexpr std::size_t maximumRelativePathBytes = 512;
    static constexpr int maximumDirectoryDepth = 64;
    static constexpr std::size_t maximumFilesystemEntries = 8'192;
    static constexpr std::size_t maximumFiles = 4'096;

    explicit RuntimeBuildContextVerifier(URL buildContextURL);

    const URL& buildContextURL() const { return buildContextURL_; }

    // Verifies the context and answers the address of "desktop/Runtime/Containerfile" beneath the
    // standardised context directory. Throws AppleContainerImageInstallerError::invalidBuildContext
    // at the first failed check.
    URL validateBuildContext() const;

    // Not empty, at most 512 bytes, only A-Z a-z 0-9 . _ - /, no leading "/", and no empty, "."
    // or ".." component.
    static bool isSafeManifestRelativePath(std::string_view path);

private:
    URL buildContextURL_;
};

}  // namespace nz
