/*
 * Decodes the JSON documents of an OCI or Docker image layout, checking each field's type before
 * reading it and throwing VirtualMachineImageError on anything malformed. parseOCIDocument yields
 * the object that the decoders take. decodeOCIManifest and decodeOCIDescriptorList build on
 * decodeOCIDescriptor, which in turn validates the digest through ociDigestHex. Docker's list and
 * manifest media types are accepted beside the OCI ones.
 */
#include "Runtime/VirtualMachineImage/OCIImageDocuments.hpp"

#include <optional>

#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

using nlohmann::json;

constexpr std::string_view ociIndexType = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view dockerListType = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr std::string_view ociManifestType = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view dockerManifestType = "application/vnd.docker.distribution.manifest.v2+json";

[[noreturn]] void fail(const std::string& message) { throw VirtualMachineImageError(message); }

// An absent or null key gives nothing, which keeps it apart from an empty list. Any other
// non-array, or an array holding a non-string, fails.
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

bool isOCIIndexType(std::string_view type) { return type == ociIndexType || type == dockerListType; }
bool isOCIManifestType(std::string_view type) { return type == ociManifestType || type == dockerManifestType; }

std::string ociDigestHex(const std::string& digest) {
    // The "sha256:" prefix is 7 bytes, so the hex digits start at offset 7; only lower-case hex is
    // taken.
    const bool valid = digest.starts_with("sha256:") && isLowercaseHexSHA256(std::string_view(digest).substr(7));
    // The message shows at most 80 bytes of the digest, whatever length the document gave.
    if (!valid) fail("unsupported digest " + digest.substr(0, 80));
    return digest.substr(7);
}

json parseOCIDocument(std::string_view text, const std::string& what) {
    // With exceptions turned off, nlohmann returns a discarded value on invalid JSON, so both
    // cases reach one message. Valid JSON that is not an object, such as an array, is refused too.
    auto document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) fail(what + " is malformed");
    return document;
}

OCIDescriptor decodeOCIDescriptor(const json& value) {
    if (!value.is_object() || !value.contains("mediaType") || !value["mediaType"].is_string() ||
        !value.contains("digest") || !value["digest"].is_string() || !value.contains("size") ||
        !value["size"].is_number_unsigned()) {
        fail("image descriptor is malformed");
    }
    OCIDescriptor descriptor{value["mediaType"].get<std::string>(), value["digest"].get<std::string>(),
                             value["size"].get<std::uint64_t>(), json::object(), json()};
    // Called only so that a digest other than lower-case sha256 hex throws; the returned digits
    // are not needed here.
    ociDigestHex(descriptor.digest);
    // Annotations of any other type are dropped and the empty object stays, so callers can look up
    // keys without a type check.
    if (value.contains("annotations") && value["annotations"].is_object())
        descriptor.annotations = value["annotations"];
    // The platform is copied as found, whatever its type, so readers must check that it is an
    // object.
    if (value.contains("platform")) descriptor.platform = value["platform"];
    return descriptor;
}

std::vector<OCIDescriptor> decodeOCIDescriptorList(const json& document, const char* key) {
    std::vector<OCIDescriptor> result;
    if (!document.contains(key)) return result;
    if (!document[key].is_array()) fail(std::string("image ") + key + " list is malformed");
    for (const auto& value : document[key]) result.push_back(decodeOCIDescriptor(value));
    return result;
}

OCIManifest decodeOCIManifest(const json& document, const std::string& digest) {
    // A manifest without layers decodes with none, but one without a config is refused.
    if (!document.contains("config")) fail("image manifest " + digest + " has no configuration");
    return OCIManifest{decodeOCIDescriptor(document["config"]), decodeOCIDescriptorList(document, "layers")};
}

OCIImageConfiguration decodeOCIImageConfiguration(const json& document) {
    const auto text = [&](const json& object, const char* key) -> std::optional<std::string> {
        if (!object.contains(key) || object[key].is_null()) return std::nullopt;
        if (!object[key].is_string()) fail(std::string("image configuration ") + key + " is malformed");
        return object[key].get<std::string>();
    };
    if (!document.is_object()) fail("image configuration is malformed");
    OCIImageConfiguration result;
    // A missing os or architecture becomes an empty string rather than failing here.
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
