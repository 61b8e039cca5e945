/*
 * Turns the embedded materials into an expansion directory holding a kernel copy, a decompressed
 * initial file system, an ext4 root file system unpacked from the image archive, and a JSON stamp.
 * The directory is reused while the stamp's materials identity still matches. A caller either
 * calls expandedRuntime directly or first calls lockExpansionDirectory, which verifies the
 * materials before it creates or replaces the directory, and then hands that lock to
 * expandedRuntime so those verified descriptors are used instead of reopening the files. The stamp
 * is written last, through a temporary file and a rename, so a stamp exists only once every
 * expanded file is in place.
 */
#include "Runtime/Embedded/EmbeddedRuntimeStore.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Runtime/VirtualMachineImage/OCIImageStore.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/SecureRandom.hpp"
#include "Support/Text.hpp"

namespace nz {

EmbeddedRuntimeStore::EmbeddedRuntimeStore(URL materialsDirectory, URL expansionDirectory, Collaborators collaborators)
    : materialsDirectory_(std::move(materialsDirectory)),
      expansionDirectory_(std::move(expansionDirectory)),
      collaborators_(std::move(collaborators)) {
    // An empty image service is refused here, at construction, rather than at the first expansion.
    if (!collaborators_.imageService) throw std::invalid_argument("EmbeddedRuntimeStore needs every collaborator");
}

std::shared_ptr<EmbeddedRuntimeStore> EmbeddedRuntimeStore::system(URL materialsDirectory, URL expansionDirectory) {
    return std::make_shared<EmbeddedRuntimeStore>(
        std::move(materialsDirectory), std::move(expansionDirectory),
        Collaborators{.fileManager = FileManager::system(), .imageService = OCIImageStore::system()});
}

URL EmbeddedRuntimeStore::kernelURL() const {
    return expansionDirectory_.appendingPathComponent(ExpandedEmbeddedRuntime::kernelFileName);
}
URL EmbeddedRuntimeStore::initfsURL() const {
    return expansionDirectory_.appendingPathComponent(ExpandedEmbeddedRuntime::initfsFileName);
}
URL EmbeddedRuntimeStore::rootfsURL() const {
    return expansionDirectory_.appendingPathComponent(ExpandedEmbeddedRuntime::rootfsFileName);
}

std::string EmbeddedRuntimeStore::path(std::string_view name) const {
    return expansionDirectory_.appendingPathComponent(name).path();
}

// Without a lock, the manifest is loaded and, if no expansion can be reused, the artifacts are
// verified here.
ExpandedEmbeddedRuntime EmbeddedRuntimeStore::expandedRuntime() { return reusedOrExpanded(std::nullopt, {}); }

ExpandedEmbeddedRuntime EmbeddedRuntimeStore::expandedRuntime(LockedExpansionDirectory& locked, std::stop_token stop) {
    // std::exchange leaves the lock empty, so a second call with the same lock loads and verifies
    // the materials afresh.
    return reusedOrExpanded(std::exchange(locked.verified_, std::nullopt), stop);
}

ExpandedEmbeddedRuntime EmbeddedRuntimeStore::reusedOrExpanded(std::optional<VerifiedMaterials> verified,
                                                               const std::stop_token& stop) {
    // Reuse is checked before any artifact is hashed, so a reused expansion costs only a manifest
    // read, a stamp read and three existence checks.
    const auto materials =
        verified ? std::move(verified->materials) : EmbeddedRuntimeMaterials::load(materialsDirectory_);
    if (auto reused = reusableExpansion(materials)) return std::move(*reused);
    // Descriptors from the lock are used when present; otherwise the artifacts are opened and
    // hashed now.
    return expand(materials, verified ? std::move(verified->files) : materials.verifyArtifacts(), stop);
}

std::optional<ExpandedEmbeddedRuntime> EmbeddedRuntimeStore::reusableExpansion(
    const EmbeddedRuntimeMaterials& materials) const {
    // A missing or unreadable stamp, one that fails to decode, or one whose identity differs from
    // the manifest's means expanding again.
    std::ifstream file(path(stampFileName), std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return std::nullopt;
    auto stamp = ExpandedEmbeddedRuntime::decodeJSON(contents.str());
    if (!stamp || stamp->materialsIdentity != materials.identity()) return std::nullopt;
    // Only the existence of the three files is checked; their contents are not hashed again.
    for (const auto name : {ExpandedEmbeddedRuntime::rootfsFileName, ExpandedEmbeddedRuntime::initfsFileName,
                            ExpandedEmbeddedRuntime::kernelFileName}) {
        if (!collaborators_.fileManager.fileExists(path(name))) return std::nullopt;
    }
    return stamp;
}

ExpandedEmbeddedRuntime EmbeddedRuntimeStore::expand(const EmbeddedRuntimeMaterials& materials,
                                                     const std::map<std::string, FileDescriptor>& files,
                                                     const std::stop_token& stop) {
    // at() relies on verifyArtifacts and parseManifest, which have already ensured all three
    // names; the streams are built before the directory is emptied.
    VerifiedArtifactStream kernel("kernel.bin", files.at("kernel.bin").get(), materials.digests.at("kernel.bin"));
    VerifiedArtifactStream initfs("initfs.ext4.gz", files.at("initfs.ext4.gz").get(),
                                  materials.digests.at("initfs.ext4.gz"));
    VerifiedArtifactStream image("image.tar", files.at("image.tar").get(), materials.digests.at("image.tar"));
    // Emptying first removes the old stamp, so an expansion interrupted from here on leaves no
    // stamp and the next call expands again.
    emptyExpansionDirectory();
    copyKernel(kernel);
    decompressInitfs(initfs);
    auto unpacked = unpackRootfs(materials, image, stop);
    ExpandedEmbeddedRuntime record{materials.identity(), materials.imageReference, std::move(unpacked.entrypoint),
                                   std::move(unpacked.environment), std::move(unpacked.workingDirectory)};
    writeStamp(record);
    return record;
}

bool EmbeddedRuntimeStore::isRealDirectory() const {
    // lstat does not follow a link, so a symbolic link to a directory does not count as a real
    // directory.
    struct stat status {};
    return ::lstat(expansionDirectory_.path().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Answers true when a real directory stands at the path, false when the path is now free, and
// throws on any other removal error.
bool EmbeddedRuntimeStore::removeUnlessRealDirectory() const {
    if (isRealDirectory()) return true;
    // Unlinked, never removed with what lies below: a directory that another start made here
    // meanwhile, and may hold locked, refuses it.
    const auto directory = expansionDirectory_.path();
    const int error = collaborators_.fileManager.removeFile(directory);
    // Removed, or already gone: the path is free and the caller creates the directory.
    if (error == 0 || error == ENOENT) return false;
    // Unlinking a directory fails with EISDIR or EPERM; if a real directory is there, it is kept.
    if ((error == EISDIR || error == EPERM) && isRealDirectory()) return true;
    throw PlatformFileError("remove", directory, error);
}

std::optional<LockedExpansionDirectory> EmbeddedRuntimeStore::lockExpansionDirectory() const {
    const auto directory = expansionDirectory_.path();
    std::optional<VerifiedMaterials> verified;
    // Only creating or replacing the directory needs verified materials; an existing real
    // directory is locked without reading them.
    if (!isRealDirectory()) {
        // Locking a directory touches nothing, making or replacing one does: materials that would
        // be refused must not get that far.
        auto materials = EmbeddedRuntimeMaterials::load(materialsDirectory_);
        auto files = materials.verifyArtifacts();
        verified = VerifiedMaterials{std::move(materials), std::move(files)};
        // Another start may have made it meanwhile; then it is locked as it stands.
        if (!removeUnlessRealDirectory()) collaborators_.fileManager.createDirectoryWithMode(directory, 0700);
    }
    // No lock when another start holds it, and none when the locked directory is no longer the one
    // at the path.
    auto lock = DirectoryLock::tryLock(directory);
    // A directory locked after another start replaced it is not the one its path names: that
    // start holds the path, and this one would run beside it.
    if (!lock || !lock->isAtPath()) return std::nullopt;
    return LockedExpansionDirectory(std::move(*lock), std::move(verified));
}

void EmbeddedRuntimeStore::emptyExpansionDirectory() const {
    const auto directory = expansionDirectory_.path();
    if (removeUnlessRealDirectory()) {
        std::error_code error;
        // The directory itself is kept and only its entries are removed; an iteration error stops
        // the loop and throws after it.
        for (std::filesystem::directory_iterator entries(directory, error), end; !error && entries != end;
             entries.increment(error)) {
            collaborators_.fileManager.removeItem(entries->path().string());
        }
        if (error) throw PlatformFileError("read", directory, error.value());
    }
    // Also covers the case where the path was freed above, so the directory exists before any
    // artifact is written.
    collaborators_.fileManager.createDirectoryWithMode(directory, 0700);
}

void EmbeddedRuntimeStore::copyKernel(VerifiedArtifactStream& kernel) { copyArtifact(kernel, kernelURL().path()); }

void EmbeddedRuntimeStore::decompressInitfs(VerifiedArtifactStream& initfs) {
    // Decompression is bounded by initfsCapacityBytes.
    gunzipArtifact(initfs, initfsURL().path(), initfsCapacityBytes);
}

EmbeddedRuntimeStore::UnpackedImage EmbeddedRuntimeStore::unpackRootfs(const EmbeddedRuntimeMaterials& materials,
                                                                       VerifiedArtifactStream& image,
                                                                       const std::stop_token& stop) {
    // The scratch tree lives inside the expansion directory, and the destructor removes it whether
    // unpacking returns or throws.
    const std::filesystem::path scratch = path(scratchDirectoryName);
    struct ScratchRemoval {
        const FileManager& fileManager;
        std::string path;
        ~ScratchRemoval() { fileManager.removeItem(path); }
    } removal{collaborators_.fileManager, scratch.string()};

    const auto layout = scratch / "layout";
    collaborators_.fileManager.createDirectoryWithMode(layout.string(), std::nullopt);
    // The archive is unpacked into an OCI layout, which the image service then loads into a
    // scratch store.
    untarArtifact(image, layout);

    const auto store = collaborators_.imageService->createImageStore(scratch / "store");
    const auto images = collaborators_.imageService->loadOCILayout(store, layout);
    if (images.empty()) throw EmbeddedRuntimeError::expansionFailed("archive contains no image");
    // The first image is the default; the first one whose reference name ends with the manifest's
    // reference is preferred.
    const VirtualMachineImage* chosen = &images.front();
    for (const auto& image : images) {
        if (image.referenceName.ends_with(materials.imageReference)) {
            chosen = &image;
            break;
        }
    }
    // The guest runs the host's own architecture, so the image is taken for the host's platform.
    const auto platform = VirtualMachinePlatform::host();
    // The root file system is written with a fixed capacity, and the stop token lets a stop
    // request reach the unpacking.
    collaborators_.imageService->unpackToExt4(store, *chosen, platform, rootfsURL().path(), rootfsCapacityBytes, stop);
    const auto configuration = collaborators_.imageService->imageConfiguration(store, *chosen, platform);

    UnpackedImage result;
    // The entrypoint is the image's entrypoint followed by its command: ["/bin/sh"] plus ["-c",
    // "run"] gives three elements. With no config, the entrypoint stays empty and is refused
    // below.
    if (configuration.config) {
        const auto& config = *configuration.config;
        if (config.entrypoint) result.entrypoint = *config.entrypoint;
        if (config.command)
            result.entrypoint.insert(result.entrypoint.end(), config.command->begin(), config.command->end());
        if (config.environment) result.environment = *config.environment;
        result.workingDirectory = config.workingDirectory;
    }
    if (result.entrypoint.empty()) throw EmbeddedRuntimeError::expansionFailed("image declares no entrypoint");
    return result;
}

void EmbeddedRuntimeStore::writeStamp(const ExpandedEmbeddedRuntime& record) const {
    const std::string target = path(stampFileName);
    // 9 random bytes give 12 unpadded base64url characters, and O_EXCL below refuses a name that
    // already exists.
    const std::string temporary =
        path("." + std::string(stampFileName) + "." + base64URLEncodedUnpadded(secureRandomBytes(9)));
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) throw PlatformFileError("create", temporary, errno);
    // errno is saved before close can change it, so a write or fsync failure reports its own
    // error.
    const bool written = writeAll(file.get(), record.encodedJSON()) && ::fsync(file.get()) == 0;
    const int error = errno;
    // On any failure the temporary file is unlinked; rename then replaces the target in one step,
    // so readers see either the whole old stamp or the whole new one.
    if (!file.close() || !written) {
        ::unlink(temporary.c_str());
        throw PlatformFileError("write", temporary, error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        throw PlatformFileError("write", target, renameError);
    }
}

}  // namespace nz
