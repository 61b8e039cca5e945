#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nz {

// The parts of an OCI image configuration that a launch uses.
struct OCIImageConfiguration {
    // The optional "config" section: the image's process defaults.
    struct Config {
        std::optional<std::vector<std::string>> entrypoint;   // "Entrypoint"
        std::optional<std::vector<std::string>> command;      // "Cmd"
        std::optional<std::vector<std::string>> environment;  // "Env", KEY=VALUE texts
        std::optional<std::string> workingDirectory;          // "WorkingDir"
        bool operator==(const Config&) const = default;
    };

    std::string operatingSystem;  // "os"
    std::string architecture;     // "architecture"
    std::optional<Config> config;

    bool operator==(const OCIImageConfiguration&) const = default;
};

}  // namespace nz
