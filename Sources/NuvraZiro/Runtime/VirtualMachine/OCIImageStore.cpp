/*
 * Imports OCI image layouts into a digest-named blob store and unpacks a chosen image into an ext4
 * disk image. loadOCILayout checks the layout's oci-layout marker and index.json. It brings every
 * reachable blob into root/blobs/sha256 through importTree, then rewrites the store's index.json
 * with one entry per top-level descriptor. Later calls find an image's manifest through
 * resolveManifest. It walks indexes down to the first manifest matching the requested platform,
 * and each blob's size and SHA-256 are checked against its descriptor before it is parsed.
 * unpackToExt4 applies the manifest's layers in order inside a temporary directory under the store
 * root, then passes the tree and the applier's recorded entries to the ext4 builder.
 */
#include "Runtime/VirtualMachine/OCIImageStore.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "Runtime/VirtualMachine/OCILayerApplier.hpp"
#include "Runtime/VirtualMachine/VirtualMachineImageError.hpp"
#include "Support/PlatformFileError.hpp"
#include "Support/SHA256Digest.hpp"
#include "Support/SecureFile.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

using nlohmann::json;

// Manifests, indexes and configurations are small documents; a bound keeps a hostile layout
// from making the store read a huge file into memory.
constexpr std::size_t maximumDocumentBytes = 4 * 1024 * 1024;

// Index and manifest types are accepted in both the OCI and the Docker schema-2 spellings.
// importTree treats any other media type as a plain blob, and resolveManifest rejects it.
constexpr std::string_view ociIndexType = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view dockerListType = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr std::string_view ociManifestType = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view dockerManifestType = "application/vnd.docker.distribution.manifest.v2+json";

[[noreturn]] void fail(const std::string& message) { throw VirtualMachineImageError(message); }

// Annotations default to an empty object and platform to null when the JSON lacks them, so later
// lookups need only contains and a type check.
struct Descriptor {
    std::string mediaType;
    std::string digest;
    std::uint64_t size = 0;
    json annotations;
    json platform;
};

bool isIndexType(std::string_view type) { return type == ociIndexType || type == dockerListType; }
bool isManifestType(std::string_view type) { return type == ociManifestType || type == dockerManifestType; }

// The digest doubles as a file name: only "sha256:" and 64 lower-case hex digits are taken.
std::string digestHex(const std::string& digest) {
    // substr(7) skips the seven characters of "sha256:". For "sha256:" followed by 64 lower-case
    // hex digits, the result is the 64-digit file name used under blobs/sha256.
    const bool valid = digest.starts_with("sha256:") && isLowercaseHexSHA256(std::string_view(digest).substr(7));
    // Only the first 80 characters go into the message, since a descriptor can carry a digest of
    // any length.
    if (!valid) fail("unsupported digest " + digest.substr(0, 80));
    return digest.substr(7);
}

// Requires string mediaType and digest and an unsigned integer size; a negative or fractional size
// fails here.
Descriptor decodeDescriptor(const json& value) {
    if (!value.is_object() || !value.contains("mediaType") || !value["mediaType"].is_string() ||
        !value.contains("digest") || !value["digest"].is_string() || !value.contains("size") ||
        !value["size"].is_number_unsigned()) {
        fail("image descriptor is malformed");
    }
    Descriptor descriptor{value["mediaType"].get<std::string>(), value["digest"].get<std::string>(),
                          value["size"].get<std::uint64_t>(), json::object(), json()};
    // Called only for its check: a digest that could not be a file name rejects the descriptor
    // before any path is built from it.
    digestHex(descriptor.digest);
    // Annotations of the wrong type are dropped rather than rejected. Platform is kept whatever
    // its type and judged later by platformMatches, which refuses anything but an object.
    if (value.contains("annotations") && value["annotations"].is_object()) descriptor.annotations = value["annotations"];
    if (value.contains("platform")) descriptor.platform = value["platform"];
    return descriptor;
}

std::filesystem::path blobPath(const std::filesystem::path& root, const std::string& digest) {
    return root / "blobs" / "sha256" / digestHex(digest);
}

json readDocument(const std::filesystem::path& path, const std::string& what) {
    const auto read = readFileNoFollow(path, maximumDocumentBytes);
    if (read.status == SecureFileRead::Status::missing) fail(what + " is missing");
    if (read.status != SecureFileRead::Status::ok) fail(what + " cannot be read");
    // Exceptions are turned off in this parse, so bad JSON comes back as a discarded value. A
    // valid array or scalar is rejected as malformed as well.
    auto document = json::parse(read.contents, nullptr, false);
    if (document.is_discarded() || !document.is_object()) fail(what + " is malformed");
    return document;
}

// A document blob of the store, checked against its descriptor.
json readBlobDocument(const std::filesystem::path& root, const Descriptor& descriptor) {
    const auto read = readFileNoFollow(blobPath(root, descriptor.digest), maximumDocumentBytes);
    if (read.status != SecureFileRead::Status::ok) fail("blob " + descriptor.digest + " is missing");
    // Both size and hash must agree with the descriptor, so a blob altered or truncated after
    // import is caught before its JSON is parsed.
    if (read.contents.size() != descriptor.size || "sha256:" + SHA256Digest::hex(read.contents) != descriptor.digest) {
        fail("blob " + descriptor.digest + " does not match its digest");
    }
    auto document = json::parse(read.contents, nullptr, false);
    if (document.is_discarded() || !document.is_object()) fail("blob " + descriptor.digest + " is malformed");
    return document;
}

// An absent key yields an empty list, so an index without manifests or a manifest without layers
// passes. A present key that is not an array fails.
std::vector<Descriptor> decodeDescriptorList(const json& document, const char* key) {
    std::vector<Descriptor> result;
    if (!document.contains(key)) return result;
    if (!document[key].is_array()) fail(std::string("image ") + key + " list is malformed");
    for (const auto& value : document[key]) result.push_back(decodeDescriptor(value));
    return result;
}

// Brings one blob into the store: a hard link where the file systems allow, else a copy.
void importBlob(const std::filesystem::path& layout, const std::filesystem::path& root, const std::string& digest) {
    const auto source = blobPath(layout, digest);
    const auto target = blobPath(root, digest);
    // An existing target is kept, so a blob shared by several manifests or several loaded layouts
    // is imported only once.
    if (std::filesystem::exists(target)) return;
    // Only ENOENT is taken as the source being absent. Every other link error, such as a link
    // across file systems, falls back to copying.
    if (::link(source.c_str(), target.c_str()) == 0) return;
    if (errno == ENOENT) fail("blob " + digest + " is missing from the layout");
    std::error_code error;
    std::filesystem::copy_file(source, target, error);
    if (error) throw PlatformFileError("copy", source.string(), error.value());
}

// Imports the descriptor's blob and, for manifests and indexes, everything they reference.
// Blobs of other platforms that a partial layout leaves out are skipped: only the platform a
// caller asks for must be complete.
void importTree(const std::filesystem::path& layout, const std::filesystem::path& root, const Descriptor& descriptor,
                int depth, bool required) {
    // depth counts index levels below the layout's index.json entry, bounding the recursion at 8
    // nested indexes.
    if (depth > 8) fail("image index nests too deeply");
    // Children of an index pass required false, so one whose blob the layout lacks is skipped.
    // Top-level descriptors pass true and must be present.
    if (!required && !std::filesystem::exists(blobPath(layout, descriptor.digest))) return;
    importBlob(layout, root, descriptor.digest);
    if (isIndexType(descriptor.mediaType)) {
        // The index is read back from the store after importBlob, so its size and digest are
        // checked on the imported copy.
        const auto index = readBlobDocument(root, descriptor);
        for (const auto& child : decodeDescriptorList(index, "manifests")) importTree(layout, root, child, depth + 1, false);
    } else if (isManifestType(descriptor.mediaType)) {
        const auto manifest = readBlobDocument(root, descriptor);
        if (!manifest.contains("config")) fail("image manifest " + descriptor.digest + " has no configuration");
        // Once a manifest is present, its configuration and all its layers are required:
        // importBlob fails on any that the layout lacks.
        importBlob(layout, root, decodeDescriptor(manifest["config"]).digest);
        for (const auto& layer : decodeDescriptorList(manifest, "layers")) importBlob(layout, root, layer.digest);
    }
}

// The containerd name is preferred over the OCI ref name. With neither annotation as a string, the
// image's reference name is empty.
std::string referenceName(const Descriptor& descriptor) {
    for (const char* key : {"io.containerd.image.name", "org.opencontainers.image.ref.name"}) {
        if (descriptor.annotations.contains(key) && descriptor.annotations[key].is_string()) {
            return descriptor.annotations[key].get<std::string>();
        }
    }
    return "";
}

// os and architecture must equal the wanted values, and a missing field never matches. Variant is
// compared only when the caller names one, so linux/arm64 accepts any arm64 variant, while
// linux/arm/v7 refuses a descriptor without variant.
bool platformMatches(const json& platform, const VirtualMachinePlatform& wanted) {
    if (!platform.is_object()) return false;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        if (platform.contains(key) && platform[key].is_string()) return platform[key].get<std::string>();
        return std::nullopt;
    };
    if (text("os") != wanted.operatingSystem || text("architecture") != wanted.architecture) return false;
    return !wanted.variant || text("variant") == wanted.variant;
}

std::string platformText(const VirtualMachinePlatform& platform) {
    // For example linux, arm64 and no variant give "linux/arm64"; with variant v8 the text is
    // "linux/arm64/v8".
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
    // Each pass replaces an index descriptor by one of its children until a non-index is reached,
    // bounded at 8 levels as in importTree.
    for (int depth = 0; isIndexType(descriptor.mediaType); ++depth) {
        if (depth > 8) fail("image index nests too deeply");
        const auto index = readBlobDocument(store.root, descriptor);
        std::optional<Descriptor> chosen;
        for (const auto& child : decodeDescriptorList(index, "manifests")) {
            // The first child that is itself an index is taken even if a later sibling matches the
            // platform. If that nested index has no matching manifest, the whole lookup fails.
            if (isIndexType(child.mediaType) || platformMatches(child.platform, platform)) {
                chosen = child;
                break;
            }
        }
        if (!chosen) fail("image " + image.referenceName + " has no manifest for " + platformText(platform));
        descriptor = *chosen;
    }
    // Reached with any non-index type, whether the image itself or a chosen child, and only
    // manifest types go on.
    if (!isManifestType(descriptor.mediaType)) fail("unsupported image media type " + descriptor.mediaType);
    auto manifest = readBlobDocument(store.root, descriptor);
    if (!manifest.contains("config")) fail("image manifest " + descriptor.digest + " has no configuration");
    const auto configDescriptor = decodeDescriptor(manifest["config"]);
    auto configuration = readBlobDocument(store.root, configDescriptor);
    const auto decoded = OCIImageStore::decodeConfiguration(configuration);
    // The configuration's own os and architecture must match as well; its variant is not compared.
    if (decoded.operatingSystem != platform.operatingSystem || decoded.architecture != platform.architecture) {
        fail("image " + image.referenceName + " is for " + decoded.operatingSystem + "/" + decoded.architecture +
             ", not " + platformText(platform));
    }
    return {std::move(manifest), configDescriptor, std::move(configuration)};
}

// Returns nothing for an absent or null key, so callers can tell an unset list from an empty one.
// Any non-string element rejects the whole configuration.
std::optional<std::vector<std::string>> stringList(const json& section, const char* key) {
    if (!section.contains(key) || section[key].is_null()) return std::nullopt;
    if (!section[key].is_array()) fail(std::string("image configuration ") + key + " is malformed");
    std::vector<std::string> result;
    for (const auto& item : section[key]) {
        if (!item.is_string()) fail(std::string("image configuration ") + key + " is malformed");
        result.push_back(item.get<std::string>());
    }
    return result;
}

}  // namespace

OCIImageStore::OCIImageStore(ExtFilesystemBuilder builder) : builder_(std::move(builder)) {}

std::shared_ptr<OCIImageStore> OCIImageStore::system() {
    return std::make_shared<OCIImageStore>(ExtFilesystemBuilder::system());
}

VirtualMachineImageStore OCIImageStore::createImageStore(const std::filesystem::path& root) {
    std::error_code error;
    // Directories that already exist are not an error, so this can be called again on the same
    // root.
    std::filesystem::create_directories(root / "blobs" / "sha256", error);
    if (error) throw PlatformFileError("create directory", root.string(), error.value());
    return VirtualMachineImageStore{root};
}

std::vector<VirtualMachineImage> OCIImageStore::loadOCILayout(const VirtualMachineImageStore& store,
                                                              const std::filesystem::path& layoutDirectory) {
    // The marker only has to be an object with a string imageLayoutVersion; the version's value is
    // not compared.
    const auto layoutMarker = readDocument(layoutDirectory / "oci-layout", "oci-layout");
    if (!layoutMarker.contains("imageLayoutVersion") || !layoutMarker["imageLayoutVersion"].is_string()) {
        fail("oci-layout is malformed");
    }
    const auto index = readDocument(layoutDirectory / "index.json", "index.json");
    std::vector<VirtualMachineImage> images;
    // Each stored entry keeps media type, digest, size and the chosen reference name under the
    // containerd annotation, the key referenceName reads first.
    json stored = json::array();
    for (const auto& descriptor : decodeDescriptorList(index, "manifests")) {
        // A failing import throws before index.json is written, so the store's index is untouched,
        // while blobs already imported stay.
        importTree(layoutDirectory, store.root, descriptor, 0, true);
        images.push_back(VirtualMachineImage{referenceName(descriptor), descriptor.mediaType, descriptor.digest,
                                             descriptor.size});
        stored.push_back(json{{"mediaType", descriptor.mediaType},
                              {"digest", descriptor.digest},
                              {"size", descriptor.size},
                              {"annotations", json{{"io.containerd.image.name", images.back().referenceName}}}});
    }
    const auto indexPath = store.root / "index.json";
    // The store's index.json is replaced whole: images from an earlier load that this layout lacks
    // are no longer listed.
    std::ofstream out(indexPath, std::ios::binary | std::ios::trunc);
    out << json{{"schemaVersion", 2}, {"manifests", stored}}.dump();
    out.close();
    // The stream is checked after close so that a failure while flushing is caught too.
    if (!out) throw PlatformFileError("write", indexPath.string(), errno);
    return images;
}

void OCIImageStore::unpackToExt4(const VirtualMachineImageStore& store, const VirtualMachineImage& image,
                                 const VirtualMachinePlatform& platform, const std::filesystem::path& destination,
                                 std::uint64_t capacityBytes) {
    const auto resolved = resolveManifest(store, image, platform);
    const auto layers = decodeDescriptorList(resolved.manifest, "layers");

    // mkdtemp replaces the six X's in place, so pattern then holds the created directory's path.
    std::string pattern = (store.root / "unpack-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw PlatformFileError("create directory", store.root.string(), errno);
    const std::filesystem::path work = pattern;
    // Removes the work directory and the unpacked tree in it when this function returns or throws;
    // removal errors are ignored.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{work};
    const auto tree = work / "tree";
    std::filesystem::create_directory(tree);

    OCILayerApplier applier(tree, capacityBytes);
    // Layers go on in manifest order, each over the ones before. blobPath revalidates each digest,
    // which is also passed on as the expected one for the layer file.
    for (const auto& layer : layers) applier.apply(blobPath(store.root, layer.digest), layer.digest);
    builder_.build(tree, applier.entries(), destination, capacityBytes);
}

OCIImageConfiguration OCIImageStore::imageConfiguration(const VirtualMachineImageStore& store,
                                                        const VirtualMachineImage& image,
                                                        const VirtualMachinePlatform& platform) {
    return decodeConfiguration(resolveManifest(store, image, platform).configuration);
}

// Absent or null os and architecture decode as empty strings. A config section that is absent or
// null leaves result.config at its default, while one that is present but not an object is
// rejected.
OCIImageConfiguration OCIImageStore::decodeConfiguration(const json& document) {
    const auto text = [&](const json& object, const char* key) -> std::optional<std::string> {
        if (!object.contains(key) || object[key].is_null()) return std::nullopt;
        if (!object[key].is_string()) fail(std::string("image configuration ") + key + " is malformed");
        return object[key].get<std::string>();
    };
    if (!document.is_object()) fail("image configuration is malformed");
    OCIImageConfiguration result;
    result.operatingSystem = text(document, "os").value_or("");
    result.architecture = text(document, "architecture").value_or("");
    if (document.contains("config") && !document["config"].is_null()) {
        const auto& section = document["config"];
        if (!section.is_object()) fail("image configuration config is malformed");
        result.config = OCIImageConfiguration::Config{stringList(section, "Entrypoint"), stringList(section, "Cmd"),
                                                      stringList(section, "Env"), text(section, "WorkingDir")};
    }
    return result;
}

}  // namespace nz
