#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Runtime/VirtualMachineImage/OCIImageConfiguration.hpp"

namespace nz {

// The JSON documents of an OCI image layout (index, manifest, image configuration), read from
// their bytes alone: nothing here touches a file. Every malformed input throws
// VirtualMachineImageError.

// Indexes, manifests and configurations are small; a layout's larger ones are refused unread.
inline constexpr std::size_t maximumOCIDocumentBytes = 4 * 1024 * 1024;

struct OCIDescriptor {
    std::string mediaType;
    std::string digest;  // "sha256:" and 64 lower-case hex digits
    std::uint64_t size = 0;
    nlohmann::json annotations = nlohmann::json::object();
    nlohmann::json platform;  // null when absent
};

struct OCIManifest {
    OCIDescriptor config;
    std::vector<OCIDescriptor> layers;
};

bool isOCIIndexType(std::string_view mediaType);
bool isOCIManifestType(std::string_view mediaType);

// The 64 hex digits of a "sha256:" digest; they double as a blob's file name.
std::string ociDigestHex(const std::string& digest);

// A JSON object, or "<what> is malformed".
nlohmann::json parseOCIDocument(std::string_view text, const std::string& what);

OCIDescriptor decodeOCIDescriptor(const nlohmann::json& value);
// The descriptors under key (none when the key is absent).
std::vector<OCIDescriptor> decodeOCIDescriptorList(const nlohmann::json& document, const char* key);
OCIManifest decodeOCIManifest(const nlohmann::json& document, const std::string& digest);
OCIImageConfiguration decodeOCIImageConfiguration(const nlohmann::json& document);

}  // namespace nz
