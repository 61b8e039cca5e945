#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Support/URL.hpp"

namespace nz {

// The application bundle: a resources directory and its information keys (Info.json in it).
// Installed or built, the resources lie at <directory of the executable>/../share/NuvraZiro.
class Bundle {
public:
    // resourcesDirectory need not exist; info is read from <resourcesDirectory>/Info.json.
    explicit Bundle(std::filesystem::path resourcesDirectory);
    Bundle(std::filesystem::path resourcesDirectory, nlohmann::json info);

    // The bundle of the running executable (found through /proc/self/exe).
    static Bundle main();

    // Bundle.resourceURL: nothing when the resources directory does not exist.
    std::optional<URL> resourceURL() const;
    const std::filesystem::path& resourcesDirectory() const { return resourcesDirectory_; }
    // Bundle.url(forResource:withExtension:): nothing when no such regular file or directory.
    std::optional<URL> url(const std::string& resource, const std::string& extension) const;
    // object(forInfoDictionaryKey:): nothing when the key is missing.
    std::optional<nlohmann::json> object(const std::string& key) const;
    // The key's value when it is a string, else nothing.
    std::optional<std::string> string(const std::string& key) const;

private:
    std::filesystem::path resourcesDirectory_;
    // Shared between copies: it never changes after construction.
    std::shared_ptr<const nlohmann::json> info_;
};

}  // namespace nz
