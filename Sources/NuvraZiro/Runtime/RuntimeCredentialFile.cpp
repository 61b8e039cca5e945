#include "Runtime/RuntimeCredentialFile.hpp"

#include <nlohmann/json.hpp>

namespace nz {

std::optional<std::string> RuntimeCredentialFile::contents(const std::map<std::string, std::string>& environment) {
    std::string encoded;
    try {
        // std::map keeps the keys in byte order, which is the sorted order for these ASCII keys.
        encoded = nlohmann::json(environment).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // A "/" only ever stands for itself in this output, so escaping it is a plain replacement.
    std::string escaped;
    escaped.reserve(encoded.size());
    for (const char character : encoded) {
        if (character == '/') escaped += '\\';
        escaped += character;
    }
    return escaped;
}

}  // namespace nz
