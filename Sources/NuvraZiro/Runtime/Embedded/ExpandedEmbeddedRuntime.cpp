/*
 * Converts an expansion's record to and from the JSON kept as the expansion directory's stamp
 * file. encodedJSON builds an ordered object, so keys keep field order, and adds
 * "workingDirectory" only when it is set. decodeJSON parses without throwing and returns nothing
 * for any text whose required keys are missing or have the wrong type.
 */
#include "Runtime/Embedded/ExpandedEmbeddedRuntime.hpp"

#include <nlohmann/json.hpp>

namespace nz {

std::string ExpandedEmbeddedRuntime::encodedJSON() const {
    nlohmann::ordered_json document{
        {"materialsIdentity", materialsIdentity},
        {"imageReference", imageReference},
        {"entrypoint", entrypoint},
        {"imageEnvironment", imageEnvironment},
    };
    if (workingDirectory) document["workingDirectory"] = *workingDirectory;
    return document.dump();
}

std::optional<ExpandedEmbeddedRuntime> ExpandedEmbeddedRuntime::decodeJSON(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value instead of throwing, so
    // it returns nothing.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    // Gives the value only when it is a string; a number under "imageReference" counts as missing.
    const auto stringAt = [&](const char* key) -> const nlohmann::json* {
        const auto found = document.find(key);
        return found != document.end() && found->is_string() ? &*found : nullptr;
    };
    // One non-string item rejects the whole list, e.g. ["sh", 1] gives nothing.
    const auto listAt = [&](const char* key) -> std::optional<std::vector<std::string>> {
        const auto found = document.find(key);
        if (found == document.end() || !found->is_array()) return std::nullopt;
        std::vector<std::string> values;
        for (const auto& item : *found) {
            if (!item.is_string()) return std::nullopt;
            values.push_back(item.get<std::string>());
        }
        return values;
    };
    const auto* identity = stringAt("materialsIdentity");
    const auto* reference = stringAt("imageReference");
    auto entrypoint = listAt("entrypoint");
    auto environment = listAt("imageEnvironment");
    if (!identity || !reference || !entrypoint || !environment) return std::nullopt;
    std::optional<std::string> workingDirectory;
    // An explicit null is read as absent, like a missing key; any other non-string value rejects
    // the whole text.
    if (const auto found = document.find("workingDirectory"); found != document.end() && !found->is_null()) {
        if (!found->is_string()) return std::nullopt;
        workingDirectory = found->get<std::string>();
    }
    return ExpandedEmbeddedRuntime{identity->get<std::string>(), reference->get<std::string>(), std::move(*entrypoint),
                                   std::move(*environment), std::move(workingDirectory)};
}

}  // namespace nz
