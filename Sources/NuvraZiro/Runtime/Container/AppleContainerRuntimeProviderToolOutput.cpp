// Readers of what the container tool prints: version reports, container lists, image and
// container inspections, and failed commands' diagnostics. Only the members named here are
// relied on; everything else in the tool's documents is ignored.
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "Runtime/Container/AppleContainerImageReference.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"
#include "Runtime/RuntimeNames.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

// The label key the ownership check looks for, and the name prefix that marks a runtime container
// in a list.
constexpr std::string_view ownershipLabelKey = "nuvra-code-owner";
constexpr std::string_view runtimeContainerPrefix = "nuvra-code-";

// Malformed JSON yields nullopt instead of throwing.
std::optional<nlohmann::json> parseJSON(std::string_view text) {
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return document;
}

bool isText(const nlohmann::json& value, std::string_view expected) {
    // Non-string values never match, even when their printed form would equal the expected text.
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The member's value when the object has it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    // A non-object gives nullptr, so callers chain lookups by checking each step before the next.
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Entries decode only when every element is an object with text "appName" and "version".
std::optional<std::vector<AppleContainerVersionEntry>> versionEntries(const nlohmann::json& array) {
    // All or nothing: one malformed element rejects the whole array, while an empty array decodes
    // to no entries.
    if (!array.is_array()) return std::nullopt;
    std::vector<AppleContainerVersionEntry> entries;
    for (const auto& element : array) {
        const auto* appName = member(element, "appName");
        const auto* version = member(element, "version");
        if (!appName || !version || !appName->is_string() || !version->is_string()) return std::nullopt;
        entries.push_back({appName->get<std::string>(), version->get<std::string>()});
    }
    return entries;
}

// Visits every value of the document, objects and arrays included, until the visitor answers
// true. Iterative, so that a deeply nested document cannot exhaust the stack.
template <typename Visitor>
bool anyValue(const nlohmann::json& document, Visitor&& visit) {
    std::vector<const nlohmann::json*> pending{&document};
    while (!pending.empty()) {
        const nlohmann::json* value = pending.back();
        pending.pop_back();
        if (visit(*value)) return true;
        // A value is visited before its children, depth first; for [{"a":1},2] the order is the
        // array, the object, 1, then 2.
        if (value->is_object() || value->is_array()) {
            // Reverse order on the stack keeps the visit in document order.
            for (auto child = value->rbegin(); child != value->rend(); ++child) pending.push_back(&*child);
        }
    }
    return false;
}

}  // namespace

std::vector<AppleContainerVersionEntry> AppleContainerRuntimeProvider::decodeVersions(std::string_view text) {
    // The bare-array form is tried before the "items" member; an object with neither, or an empty
    // items form that fails decoding, is invalid.
    if (!isValidUTF8(text)) throw AppleContainerRuntimeError::versionResponseInvalid();
    const auto document = parseJSON(text);
    if (!document) throw AppleContainerRuntimeError::versionResponseInvalid();
    if (auto entries = versionEntries(*document)) return *entries;
    if (const auto* items = member(*document, "items")) {
        if (auto entries = versionEntries(*items)) return *entries;
    }
    throw AppleContainerRuntimeError::versionResponseInvalid();
}

std::optional<AppleContainerSemanticVersion> AppleContainerRuntimeProvider::apiServerVersion(
    const std::vector<AppleContainerVersionEntry>& entries) {
    for (const auto& entry : entries) {
        // Only the first "container-apiserver" entry counts: what
        // AppleContainerSemanticVersion::first reads from it is returned as is, and later entries
        // are not consulted.
        if (entry.appName == "container-apiserver") return AppleContainerSemanticVersion::first(entry.version);
    }
    return std::nullopt;
}

std::vector<std::string> AppleContainerRuntimeProvider::runtimeContainerNames(std::string_view text) {
    std::vector<std::string> names;
    const auto document = parseJSON(text);
    // Anything but a JSON array yields no names.
    if (!document || !document->is_array()) return names;
    for (const auto& element : *document) {
        const auto* configuration = member(element, "configuration");
        const auto* identifier = configuration ? member(*configuration, "id") : nullptr;
        if (!identifier || !identifier->is_string()) continue;
        const auto& name = identifier->get_ref<const std::string&>();
        // A name is kept only with the runtime prefix, fewer than 64 characters and a safe
        // identifier; "nuvra-code-a1" is kept, "web-1" is skipped.
        if (name.starts_with(runtimeContainerPrefix) && name.size() < 64 &&
            RuntimeNames::isSafeContainerIdentifier(name)) {
            names.push_back(name);
        }
    }
    return names;
}

std::optional<std::string> AppleContainerRuntimeProvider::installedImageDigest(std::string_view text) {
    const auto document = parseJSON(text);
    if (!document) return std::nullopt;
    const nlohmann::json* record = nullptr;
    // Both an array whose first element is an object and a lone object are read. An empty array or
    // one led by a non-object gives nullopt.
    if (document->is_array() && !document->empty() && document->front().is_object()) {
        record = &document->front();
    } else if (document->is_object()) {
        record = &*document;
    } else {
        return std::nullopt;
    }
    const auto* configuration = member(*record, "configuration");
    const auto* descriptor = configuration ? member(*configuration, "descriptor") : nullptr;
    const auto* digest = descriptor ? member(*descriptor, "digest") : nullptr;
    if (!digest || !digest->is_string()) return std::nullopt;
    const auto& value = digest->get_ref<const std::string&>();
    // Prefixing "image@" reuses the pinned-reference check on the bare digest; a digest that check
    // rejects reads as no installed digest.
    if (!AppleContainerImageReference::isDigestPinnedImage("image@" + value)) return std::nullopt;
    return value;
}

std::optional<std::string> AppleContainerRuntimeProvider::inspectedStatus(std::string_view text,
                                                                          std::string_view containerName) {
    const auto document = parseJSON(text);
    if (!document || !document->is_array()) return std::nullopt;
    // One non-object element makes the whole document unreadable, so no status is returned.
    for (const auto& element : *document) {
        if (!element.is_object()) return std::nullopt;
    }
    for (const auto& element : *document) {
        const auto* configuration = member(element, "configuration");
        const auto* identifier = configuration ? member(*configuration, "id") : nullptr;
        // An element with the right id but no string status is skipped, and the first later
        // element with both wins.
        if (!identifier || !isText(*identifier, containerName)) continue;
        const auto* status = member(element, "status");
        if (status && status->is_string()) return status->get<std::string>();
    }
    return std::nullopt;
}

bool AppleContainerRuntimeProvider::containsConfigurationID(const nlohmann::json& document, std::string_view expected) {
    // The id may sit at any depth, so both a single record and a list of records are accepted.
    return anyValue(document, [&](const nlohmann::json& value) {
        const auto* configuration = member(value, "configuration");
        const auto* identifier = configuration ? member(*configuration, "id") : nullptr;
        return identifier && isText(*identifier, expected);
    });
}

bool AppleContainerRuntimeProvider::containsOwnershipLabel(const nlohmann::json& document, std::string_view expected) {
    // Three shapes count as the label: an object member {"nuvra-code-owner": token}, a pair object
    // {"key": ..., "value": token}, or the string "nuvra-code-owner=token". Objects are tested
    // only against the first two shapes and strings only against the third.
    const std::string keyValueText = std::string(ownershipLabelKey) + "=" + std::string(expected);
    return anyValue(document, [&](const nlohmann::json& value) {
        if (value.is_object()) {
            const auto* label = member(value, "nuvra-code-owner");
            if (label && isText(*label, expected)) return true;
            const auto* key = member(value, "key");
            const auto* labelValue = member(value, "value");
            return key && labelValue && isText(*key, ownershipLabelKey) && isText(*labelValue, expected);
        }
        return isText(value, keyValueText);
    });
}

std::string AppleContainerRuntimeProvider::message(const AppleContainerCommandResult& result) {
    // Standard error is preferred once trimmed: with error "  \n" and output "boom\n", the message
    // is "boom".
    if (auto standardError = trimmingWhitespaceAndNewlines(result.standardError); !standardError.empty()) {
        return standardError;
    }
    if (auto standardOutput = trimmingWhitespaceAndNewlines(result.standardOutput); !standardOutput.empty()) {
        return standardOutput;
    }
    return "no diagnostic output";
}

std::optional<std::string> AppleContainerRuntimeProvider::lastOutputLine(std::string_view text) {
    const auto lines = splitLines(text);
    // Walks back from the last line: for "a\nb\n  \n" the blank last line is skipped and "b" is
    // returned. Text with no non-blank line gives nullopt.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto trimmed = trimmingWhitespace(*line);
        if (!trimmed.empty()) return prefixCharacters(trimmed, 400);
    }
    return std::nullopt;
}

}  // namespace nz
