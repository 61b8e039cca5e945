/*
 * Locates the application's resources directory and reads its Info.json once, at construction,
 * into a JSON object shared by all copies. Info lookups answer from that object, while resource
 * lookups ask the file system at call time. An Info.json that is missing, unreadable, too large,
 * malformed or not an object becomes an empty object, so every info lookup then finds nothing.
 */
#include "Platform/Bundle.hpp"

#include <system_error>
#include <nlohmann/json.hpp>

#include "Support/SecureFile.hpp"

namespace nz {
namespace {

// 1 << 20 is 1,048,576 bytes.
constexpr std::size_t maxInfoBytes = 1 << 20;

nlohmann::json readInfo(const std::filesystem::path& resources) {
    const auto read = readFileNoFollow(resources / "Info.json", maxInfoBytes);
    if (read.status != SecureFileRead::Status::ok) return nlohmann::json::object();
    // With exceptions off, malformed text parses to a discarded value, which fails the object test
    // below.
    auto parsed = nlohmann::json::parse(read.contents, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

}  // namespace

Bundle::Bundle(std::filesystem::path resourcesDirectory)
    : resourcesDirectory_(std::move(resourcesDirectory)),
      info_(std::make_shared<const nlohmann::json>(readInfo(resourcesDirectory_))) {}

Bundle::Bundle(std::filesystem::path resourcesDirectory, nlohmann::json info)
    : resourcesDirectory_(std::move(resourcesDirectory)),
      info_(std::make_shared<const nlohmann::json>(std::move(info))) {}

Bundle Bundle::main() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // When /proc/self/exe cannot be read, the current directory stands in for the executable's
    // directory. For example, /usr/bin/nuvra gives /usr/share/NuvraZiro.
    const auto binDirectory = error ? std::filesystem::current_path(error) : executable.parent_path();
    return Bundle((binDirectory.parent_path() / "share" / "NuvraZiro").lexically_normal());
}

std::optional<URL> Bundle::resourceURL() const {
    std::error_code error;
    // Any file system error counts as "not a directory".
    if (!std::filesystem::is_directory(resourcesDirectory_, error)) return std::nullopt;
    return URL::fileURL(resourcesDirectory_.string(), true);
}

std::optional<URL> Bundle::url(const std::string& resource, const std::string& extension) const {
    // An empty extension uses the resource name alone. For example, ("Info", "json") gives
    // "Info.json".
    const auto name = extension.empty() ? resource : resource + "." + extension;
    const auto path = resourcesDirectory_ / name;
    std::error_code error;
    // status follows links, so a link to a file or directory is reported as its target's kind.
    const auto status = std::filesystem::status(path, error);
    if (error) return std::nullopt;
    if (std::filesystem::is_directory(status)) return URL::fileURL(path.string(), true);
    if (std::filesystem::is_regular_file(status)) return URL::fileURL(path.string(), false);
    return std::nullopt;
}

std::optional<nlohmann::json> Bundle::object(const std::string& key) const {
    const auto found = info_->find(key);
    if (found == info_->end()) return std::nullopt;
    // The value is returned whatever its JSON type.
    return *found;
}

std::optional<std::string> Bundle::string(const std::string& key) const {
    const auto found = info_->find(key);
    if (found == info_->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace nz
