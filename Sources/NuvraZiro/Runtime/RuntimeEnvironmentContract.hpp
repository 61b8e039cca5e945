#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Runtime/CommercialDeliveryMode.hpp"

namespace nz {

// The environment both roads start the runtime with, and the container paths it names. No
// credential travels here: the token and the credentials reach the runtime only through the two
// one-time files these variables name.
struct RuntimeEnvironmentContract {
    static constexpr const char* stateMountPath = "/runtime/state";
    static constexpr const char* codexHomeMountPath = "/runtime/codex-home";
    static constexpr const char* workMountPath = "/runtime/work";
    static constexpr const char* runtimeHomePath = "/runtime/home";

    struct Ports {
        std::uint16_t runtime = 0;         // the runtime's port inside the container
        std::uint16_t previewGateway = 0;  // the preview gateway's port inside the container
        std::uint16_t previewPublic = 0;   // the port the preview gateway is reached at
        bool operator==(const Ports&) const = default;
    };

    // What one launch fills in; passed with designated initialisers.
    struct Values {
        Ports ports;
        std::string workspace;             // the workspace's path, the same inside and out
        std::string runtimeTokenFileName;  // one-time files in the state mount
        std::string credentialFileName;
        CommercialDeliveryMode deliveryMode = CommercialDeliveryMode::pullRequest;
        bool updatesLocalMain = false;
    };

    static std::map<std::string, std::string> variables(const Values& values);
};

}  // namespace nz
