/*
 * Keeps a content-addressed image store (blobs/sha256/<hex> under a root, plus an index.json) and
 * turns its images into ext4 disks. createImageStore makes the directories. loadOCILayout links or
 * copies a layout's blobs in through importTree and rewrites the store's index. resolveManifest
 * picks a stored image's manifest for a platform, and unpackToExt4 applies its layers into a
 * scratch tree before ExtFilesystemBuilder writes the disk. Each document blob is read back from
 * the store and checked against its descriptor's size and SHA-256 before it is parsed.
 */
#include "Runtime/VirtualMachineImage/OCIImageStore.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachineImage/OCIImageDocuments.hpp"
#include "Runtime/VirtualMachineImage/OCILayerApplier.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/SHA256Digest.hpp"
#include "Support/SecureFile.hpp"
#include "Support/Sleep.hpp"

namespace nz {

namespace {

using nlohmann::json;
using Descriptor = OCIDescriptor;

[[noreturn]] void fail(const std::string& message) { throw VirtualMachineImageError(message); }

bool isIndexType(std::string_view type) { return isOCIIndexType(type); }
bool isManifestType(std::string_view type) { return isOCIManifestType(type); }

std::vector<Descriptor> decodeDescriptorList(const json& document, const char* key) {
    return decodeOCIDescriptorList(document, key);
}

// ociDigestHex throws on a malformed digest, so no path is ever built from unchecked text such as
// "../".
std::filesystem::path blobPath(const std::filesystem::path& root, const std::string& digest) {
    return root / "blobs" / "sha256" / ociDigestHex(digest);
}

// Documents are read only from regular files and only up to the document bound: a layout can
// come out of an archive, where a blob may be a link to a device or a FIFO.
std::string readDocumentBytes(const std::filesystem::path& path, const std::string& what) {
    auto read = readFileNoFollow(path, maximumOCIDocumentBytes);
    switch (read.status) {
    case SecureFileRead::Status::ok: return std::move(read.contents);
    case SecureFileRead::Status::missing: fail(what + " is missing");
    case SecureFileRead::Status::symbolicLink:
    case SecureFileRead::Status::notRegularFile: fail(what + " is not a regular file");
    case SecureFileRead::Status::tooLarge: fail(what + " is too large");
    // A read that failed some other way leaves the switch and reaches the final throw; every other
    // case throws inside the switch.
    case SecureFileRead::Status::failed: break;
    }
    fail(what + " cannot be read");
}

json readDocument(const std::filesystem::path& path, const std::string& what) {
    return parseOCIDocument(readDocumentBytes(path, what), what);
}

// A document blob of the store, checked against its descriptor.
json readBlobDocument(const std::filesystem::path& root, const Descriptor& descriptor) {
    const std::string what = "blob " + descriptor.digest;
    // A descriptor that claims more than the document bound is refused before any read.
    if (descriptor.size > maximumOCIDocumentBytes) fail(what + " is too large");
    const auto contents = readDocumentBytes(blobPath(root, descriptor.digest), what);
    // Both the size and the hash must agree, so a blob that changed in the store after import is
    // refused here.
    if (contents.size() != descriptor.size || "sha256:" + SHA256Digest::hex(contents) != descriptor.digest) {
        fail(what + " does not match its digest");
    }
    return parseOCIDocument(contents, what);
}

// Copies exactly size bytes from the start of source into a new file at target.
void copyBlob(int source, const std::filesystem::path& target, std::uint64_t size, const std::string& digest) {
    // O_EXCL refuses an existing target, so the copy never writes into a file that is already
    // there.
    FileDescriptor output(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!output) throw PlatformFileError("create", target.string(), errno);
    bool complete = true;
    // copy_file_range advances this offset rather than the source descriptor's own position.
    // Starting it at 0 makes the copy begin at the file's start, whatever was read before.
    loff_t offset = 0;
    for (std::uint64_t left = size; left > 0;) {
        const auto copied = ::copy_file_range(source, &offset, output.get(), nullptr, left, 0);
        // An interrupted call is retried with the same remaining count.
        if (copied < 0 && errno == EINTR) continue;
        // A zero return means the source ended before size bytes, and a negative one is an error;
        // either ends the copy.
        if (copied <= 0) {
            complete = false;
            break;
        }
        left -= static_cast<std::uint64_t>(copied);
    }
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    if (!output.close() || !complete) {
        ::unlink(target.c_str());
        if (complete || error == 0) fail("blob " + digest + " is shorter than its descriptor says");
        throw PlatformFileError("copy", target.string(), error);
    }
}

// Brings one blob into the store: a hard link where the file systems allow, else a copy. Only a
// regular file of the descriptor's size is taken, and the link or copy is made from the very
// file that was checked.
void importBlob(const std::filesystem::path& layout, const std::filesystem::path& root, const Descriptor& descriptor) {
    const auto source = blobPath(layout, descriptor.digest);
    const auto target = blobPath(root, descriptor.digest);
    // The store names blobs by their digest, so a target that already exists is taken as this blob
    // and left alone.
    if (std::filesystem::exists(target)) return;
    FileDescriptor file;
    try {
        // Opening first pins which file is examined; a missing file and any other refusal get
        // different messages.
        file = openRegularFileForReading(source);
    } catch (const PlatformFileError& error) {
        if (error.errorNumber() == ENOENT) fail("blob " + descriptor.digest + " is missing from the layout");
        fail("blob " + descriptor.digest + " in the layout is not a regular file");
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw PlatformFileError("read", source.string(), errno);
    // Only the size is checked at import; a document blob's hash is checked when readBlobDocument
    // reads it back.
    if (static_cast<std::uint64_t>(status.st_size) != descriptor.size) {
        fail("blob " + descriptor.digest + " does not match its descriptor's size");
    }
    // The link is made by path; it is kept only when it names the inode that was checked.
    if (::link(source.c_str(), target.c_str()) == 0) {
        struct stat linked {};
        if (::lstat(target.c_str(), &linked) == 0 && linked.st_dev == status.st_dev && linked.st_ino == status.st_ino) {
            return;
        }
        ::unlink(target.c_str());
    }
    // A link across file systems fails and a mismatched link is undone; both end in a copy from
    // the descriptor that was checked.
    copyBlob(file.get(), target, descriptor.size, descriptor.digest);
}

// Imports the descriptor's blob and, for manifests and indexes, everything they reference, each
// digest once however often the layout lists it. Blobs of other platforms that a partial layout
// leaves out are skipped: only the platform a caller asks for must be complete.
void importTree(const std::filesystem::path& layout, const std::filesystem::path& root, const Descriptor& descriptor,
                int depth, bool required, std::set<std::string>& imported) {
    // Bounds the nesting to 8 levels below the layout's index.
    if (depth > 8) fail("image index nests too deeply");
    if (imported.contains(descriptor.digest)) return;
    // Only top-level descriptors are required; a child of an index whose blob is absent from the
    // layout is skipped.
    if (!required && !std::filesystem::exists(blobPath(layout, descriptor.digest))) return;
    importBlob(layout, root, descriptor);
    // Marked before recursing, so a digest listed again deeper in the tree is not walked twice.
    imported.insert(descriptor.digest);
    if (isIndexType(descriptor.mediaType)) {
        // Read back from the store, so the index is checked against its digest before its children
        // are read.
        const auto index = readBlobDocument(root, descriptor);
        for (const auto& child : decodeDescriptorList(index, "manifests")) {
            importTree(layout, root, child, depth + 1, false, imported);
        }
    } else if (isManifestType(descriptor.mediaType)) {
        const auto manifest = decodeOCIManifest(readBlobDocument(root, descriptor), descriptor.digest);
        // A manifest's config and layers are imported with no presence check, so once the manifest
        // is there, a missing layer fails the load.
        importBlob(layout, root, manifest.config);
        for (const auto& layer : manifest.layers) importBlob(layout, root, layer);
    }
}

std::string referenceName(const Descriptor& descriptor) {
    // The containerd key wins over the OCI one, and an image with neither gets an empty name.
    for (const char* key : {"io.containerd.image.name", "org.opencontainers.image.ref.name"}) {
        if (descriptor.annotations.contains(key) && descriptor.annotations[key].is_string()) {
            return descriptor.annotations[key].get<std::string>();
        }
    }
    return "";
}

bool platformMatches(const json& platform, const VirtualMachinePlatform& wanted) {
    if (!platform.is_object()) return false;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        if (platform.contains(key) && platform[key].is_string()) return platform[key].get<std::string>();
        return std::nullopt;
    };
    // A missing or non-string os or architecture compares unequal to the wanted text and fails the
    // match.
    if (text("os") != wanted.operatingSystem || text("architecture") != wanted.architecture) return false;
    // The variant is compared only when the caller names one; otherwise any variant, or none,
    // matches.
    return !wanted.variant || text("variant") == wanted.variant;
}

std::string platformText(const VirtualMachinePlatform& platform) {
    return platform.operatingSystem + "/" + platform.architecture + (platform.variant ? "/" + *platform.variant : "");
}

struct ResolvedManifest {
    json manifest;
    Descriptor configDescriptor;
    json configuration;
};

ResolvedManifest resolveManifest(const VirtualMachineImageStore& store, const VirtualMachineImage& image,
                                 const VirtualMachinePlatform& platform) {
    Descriptor descriptor{image.mediaType, image.digest, image.size, json::object(), json()};
    // Descends through nested indexes until a descriptor that is not an index is reached, at most
    // 8 levels down.
    for (int depth = 0; isIndexType(descriptor.mediaType); ++depth) {
        if (depth > 8) fail("image index nests too deeply");
        const auto index = readBlobDocument(store.root, descriptor);
        std::optional<Descriptor> chosen;
        for (const auto& child : decodeDescriptorList(index, "manifests")) {
            // The first child that is itself an index, or a manifest for the platform, is taken.
            // An index child is followed even when nothing below it matches, which then fails one
            // level down.
            if (isIndexType(child.mediaType) || platformMatches(child.platform, platform)) {
                chosen = child;
                break;
            }
        }
        if (!chosen) fail("image " + image.referenceName + " has no manifest for " + platformText(platform));
        descriptor = *chosen;
    }
    if (!isManifestType(descriptor.mediaType)) fail("unsupported image media type " + descriptor.mediaType);
    auto manifest = readBlobDocument(store.root, descriptor);
    const auto configDescriptor = decodeOCIManifest(manifest, descriptor.digest).config;
    auto configuration = readBlobDocument(store.root, configDescriptor);
    const auto decoded = OCIImageStore::decodeConfiguration(configuration);
    // The configuration's own os and architecture must match too; the variant is not compared
    // here.
    if (decoded.operatingSystem != platform.operatingSystem || decoded.architecture != platform.architecture) {
        fail("image " + image.referenceName + " is for " + decoded.operatingSystem + "/" + decoded.architecture +
             ", not " + platformText(platform));
    }
    return {std::move(manifest), configDescriptor, std::move(configuration)};
}

}  // namespace

OCIImageStore::OCIImageStore(ExtFilesystemBuilder builder) : builder_(std::move(builder)) {}

std::shared_ptr<OCIImageStore> OCIImageStore::system() {
    return std::make_shared<OCIImageStore>(ExtFilesystemBuilder::system());
}

VirtualMachineImageStore OCIImageStore::createImageStore(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::create_directories(root / "blobs" / "sha256", error);
    if (error) throw PlatformFileError("create directory", root.string(), error.value());
    return VirtualMachineImageStore{root};
}

std::vector<VirtualMachineImage> OCIImageStore::loadOCILayout(const VirtualMachineImageStore& store,
                                                              const std::filesystem::path& layoutDirectory) {
    // Only the presence and type of imageLayoutVersion are checked, not its value.
    const auto layoutMarker = readDocument(layoutDirectory / "oci-layout", "oci-layout");
    if (!layoutMarker.contains("imageLayoutVersion") || !layoutMarker["imageLayoutVersion"].is_string()) {
        fail("oci-layout is malformed");
    }
    const auto index = readDocument(layoutDirectory / "index.json", "index.json");
    std::vector<VirtualMachineImage> images;
    json stored = json::array();
    std::set<std::string> imported;
    for (const auto& descriptor : decodeDescriptorList(index, "manifests")) {
        // Each top-level descriptor is required, and the shared set keeps a blob that two images
        // reference from being walked twice.
        importTree(layoutDirectory, store.root, descriptor, 0, true, imported);
        images.push_back(
            VirtualMachineImage{referenceName(descriptor), descriptor.mediaType, descriptor.digest, descriptor.size});
        // The store's index records each name under the containerd key only, so referenceName
        // reads it back whichever key the layout used.
        stored.push_back(json{{"mediaType", descriptor.mediaType},
                              {"digest", descriptor.digest},
                              {"size", descriptor.size},
                              {"annotations", json{{"io.containerd.image.name", images.back().referenceName}}}});
    }
    const auto indexPath = store.root / "index.json";
    // trunc replaces any earlier index, so after this call the store lists only this layout's
    // images, while earlier blobs stay in blobs/sha256.
    std::ofstream out(indexPath, std::ios::binary | std::ios::trunc);
    out << json{{"schemaVersion", 2}, {"manifests", stored}}.dump();
    out.close();
    // The stream's failure state, read after close, covers write and close errors alike.
    if (!out) throw PlatformFileError("write", indexPath.string(), errno);
    return images;
}

void OCIImageStore::unpackToExt4(const VirtualMachineImageStore& store, const VirtualMachineImage& image,
                                 const VirtualMachinePlatform& platform, const std::filesystem::path& destination,
                                 std::uint64_t capacityBytes, std::stop_token stop) {
    const auto resolved = resolveManifest(store, image, platform);
    const auto layers = decodeDescriptorList(resolved.manifest, "layers");

    // mkdtemp replaces the six Xs in place, which is why the pattern is a mutable std::string.
    std::string pattern = (store.root / "unpack-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw PlatformFileError("create directory", store.root.string(), errno);
    const std::filesystem::path work = pattern;
    // Removes the scratch directory on every exit, exceptions and cancellation included. Removal
    // errors are ignored, so the destructor never throws.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{work};
    const auto tree = work / "tree";
    // This overload throws filesystem_error when the directory cannot be made.
    std::filesystem::create_directory(tree);

    OCILayerApplier applier(tree, builder_.format().capacity(capacityBytes, work));
    // Layers are applied in manifest order, each over the result of those before it.
    for (const auto& layer : layers) {
        // Cancellation is checked before each layer and is also passed into the apply.
        checkCancellation(stop);
        applier.apply(blobPath(store.root, layer.digest), layer.digest, layer.mediaType, stop);
    }
    // The disk is built from the merged tree and the applier's entries, and the scratch directory
    // is removed after this returns or throws.
    builder_.build(tree, applier.entries(), destination, capacityBytes, stop);
}

OCIImageConfiguration OCIImageStore::imageConfiguration(const VirtualMachineImageStore& store,
                                                        const VirtualMachineImage& image,
                                                        const VirtualMachinePlatform& platform) {
    // Walks the same index and manifest chain as unpackToExt4, so the configuration returned
    // belongs to the layers that would be unpacked.
    return decodeConfiguration(resolveManifest(store, image, platform).configuration);
}

OCIImageConfiguration OCIImageStore::decodeConfiguration(const json& document) {
    return decodeOCIImageConfiguration(document);
}

}  // namespace nz
