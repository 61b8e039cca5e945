#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/FileManager.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeMaterials.hpp"
#include "Runtime/Embedded/ExpandedEmbeddedRuntime.hpp"
#include "Runtime/Embedded/VerifiedArtifactStream.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageService.hpp"
#include "Support/DirectoryLock.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/URL.hpp"

namespace nz {

// The expansion directory locked by lockExpansionDirectory(), and, when the directory had to be
// made for it, the materials that were verified first with the files their verification opened.
class LockedExpansionDirectory {
public:
    DirectoryLock& lock() { return lock_; }

private:
    friend class EmbeddedRuntimeStore;
    struct VerifiedMaterials {
        EmbeddedRuntimeMaterials materials;
        std::map<std::string, FileDescriptor> files;
    };

    LockedExpansionDirectory(DirectoryLock lock, std::optional<VerifiedMaterials> verified)
        : lock_(std::move(lock)), verified_(std::move(verified)) {}

    DirectoryLock lock_;
    std::optional<VerifiedMaterials> verified_;
};

// Turns the materials directory into an expansion directory the virtual machine boots from:
// the kernel, the decompressed initial file system, the image's root file system as ext4 and a
// stamp with the image's launch settings. An expansion whose stamp names the current materials'
// identity, and whose three files exist, is reused without reading the artifacts.
//
// Every artifact is used as read from the file its verification opened, and hashed again on the
// way: content swapped in after verification is never expanded. Decompression and unpacking are
// bounded while they write, so no artifact can fill the disk.
//
// Keeps no state of its own; all of it lies in the expansion directory, which the store owns
// and rebuilds at will. Two requests for one expansion directory must not overlap: a caller
// that runs a machine from it holds lockExpansionDirectory() from before the request until the
// machine has ended. A rebuild empties the directory but keeps it, and with it that lock.
// Materials that fail verification leave the expansion directory's path as it was, whatever
// stands there.
class EmbeddedRuntimeStore {
public:
    static constexpr std::string_view stampFileName = "expansion-stamp.json";
    static constexpr std::string_view scratchDirectoryName = ".expansion-scratch";
    static constexpr std::uint64_t rootfsCapacityBytes = 8ull * 1024 * 1024 * 1024;
    // The initial file system holds the guest agent and a few tools: 16 MiB today.
    static constexpr std::uint64_t initfsCapacityBytes = 256ull * 1024 * 1024;

    struct Collaborators {
        FileManager fileManager;
        std::shared_ptr<VirtualMachineImageService> imageService;
    };

    EmbeddedRuntimeStore(URL materialsDirectory, URL expansionDirectory, Collaborators collaborators);
    // The platform's file operations and the file-based image store.
    static std::shared_ptr<EmbeddedRuntimeStore> system(URL materialsDirectory, URL expansionDirectory);

    const URL& materialsDirectory() const { return materialsDirectory_; }
    const URL& expansionDirectory() const { return expansionDirectory_; }

    // Reuses or rebuilds the expansion. Throws EmbeddedRuntimeError, PlatformFileError and the
    // image service's errors unchanged.
    ExpandedEmbeddedRuntime expandedRuntime();
    // The same under the lock; an expansion into a directory that the lock had to make uses the
    // files verified then, which this takes from it. A stop ends an expansion while the root
    // file system is built, with CancellationError and no stamp.
    ExpandedEmbeddedRuntime expandedRuntime(LockedExpansionDirectory& locked, std::stop_token stop = {});

    // Locks the expansion directory without waiting. Where no real directory stands, the
    // materials are loaded and verified first; only then is whatever stands there (a link
    // included) unlinked and a new owner-only directory made, unless another start made one
    // meanwhile. Nothing when another holder has it, or when the directory locked is no longer
    // the one at the path: then nothing in it has been touched. Throws EmbeddedRuntimeError (the
    // verification's, with the path left as it was) and PlatformFileError.
    std::optional<LockedExpansionDirectory> lockExpansionDirectory() const;

    URL kernelURL() const;
    URL initfsURL() const;
    URL rootfsURL() const;

private:
    struct UnpackedImage {
        std::vector<std::string> entrypoint;
        std::vector<std::string> environment;
        std::optional<std::string> workingDirectory;
    };

    using VerifiedMaterials = LockedExpansionDirectory::VerifiedMaterials;

    ExpandedEmbeddedRuntime reusedOrExpanded(std::optional<VerifiedMaterials> verified, const std::stop_token& stop);
    std::optional<ExpandedEmbeddedRuntime> reusableExpansion(const EmbeddedRuntimeMaterials& materials) const;
    ExpandedEmbeddedRuntime expand(const EmbeddedRuntimeMaterials& materials,
                                   const std::map<std::string, FileDescriptor>& files, const std::stop_token& stop);
    bool isRealDirectory() const;
    // True when the expansion directory is a real directory, also one that appears while this
    // runs; anything else there is unlinked, a link never followed.
    bool removeUnlessRealDirectory() const;
    // Empties the expansion directory, or makes it, owner-only: never replaced, so its lock holds.
    void emptyExpansionDirectory() const;
    void copyKernel(VerifiedArtifactStream& kernel);
    void decompressInitfs(VerifiedArtifactStream& initfs);
    UnpackedImage unpackRootfs(const EmbeddedRuntimeMaterials& materials, VerifiedArtifactStream& image,
                               const std::stop_token& stop);
    void writeStamp(const ExpandedEmbeddedRuntime& record) const;
    std::string path(std::string_view name) const;

    URL materialsDirectory_;
    URL expansionDirectory_;
    Collaborators collaborators_;
};

}  // namespace nz
