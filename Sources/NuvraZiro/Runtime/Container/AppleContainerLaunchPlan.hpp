#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Runtime/Container/AppleContainerCommand.hpp"
#include "Runtime/Container/AppleContainerRuntimeConfiguration.hpp"
#include "Runtime/RuntimeEnvironmentContract.hpp"
#include "Support/URL.hpp"

namespace nz {

// The exact `container run` invocation of one start, with the loopback address the runtime will
// answer at and the container's identity. This is where the runtime's environment contract, its
// container paths and ports, and the container's isolation flags are fixed.
struct AppleContainerLaunchPlan {
    AppleContainerCommand command;
    URL endpoint;  // http://127.0.0.1:<host port>
    std::uint16_t previewGatewayPort = 0;
    std::string containerName;
    std::string ownershipToken;  // value of the container's nuvra-code-owner label

    bool operator==(const AppleContainerLaunchPlan&) const = default;

    // Container paths shared with the embedded runtime.
    static constexpr const char* stateMountPath = RuntimeEnvironmentContract::stateMountPath;
    static constexpr const char* codexHomeMountPath = RuntimeEnvironmentContract::codexHomeMountPath;
    static constexpr const char* workMountPath = RuntimeEnvironmentContract::workMountPath;
    static constexpr const char* runtimeHomePath = RuntimeEnvironmentContract::runtimeHomePath;
    static constexpr const char* ownershipLabelKey = "nuvra-code-owner";

    // What one start builds its plan from; passed with designated initialisers.
    struct Input {
        AppleContainerRuntimeConfiguration configuration;
        std::uint16_t hostPort = 0;
        std::uint16_t previewHostPort = 0;
        std::string containerName;
        std::string ownershipToken;
        std::string runtimeTokenFileName;
        std::string credentialFileName;
        std::uint32_t runtimeUserID = 0;
        std::uint32_t runtimeGroupID = 0;
        std::map<std::string, std::string> commandBaseEnvironment;
    };

    // Validates the configuration and the values of this start, then builds the plan. Nothing
    // is started and no file is touched. Throws AppleContainerRuntimeError.
    static AppleContainerLaunchPlan make(const Input& input);
};

}  // namespace nz
