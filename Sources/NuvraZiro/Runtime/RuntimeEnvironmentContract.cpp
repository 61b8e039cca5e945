/*
 * Builds the variables a runtime launch hands to the container. The listen hosts, the mode flags
 * and the mount paths are fixed. The three ports become decimal text, and the two one-time file
 * paths join the state mount with the names from Values.
 */
#include "Runtime/RuntimeEnvironmentContract.hpp"

namespace nz {

// Example: runtimeTokenFileName "boot-1" gives NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE
// "/runtime/state/boot-1". The names are not checked here, and a port left at 0 is passed on as
// "0".
std::map<std::string, std::string> RuntimeEnvironmentContract::variables(const Values& values) {
    const std::string state = stateMountPath;
    return {
        {"HOST", "0.0.0.0"},
        {"PORT", std::to_string(values.ports.runtime)},
        {"PREVIEW_GATEWAY_HOST", "0.0.0.0"},
        {"PREVIEW_GATEWAY_PORT", std::to_string(values.ports.previewGateway)},
        {"NUVRA_ZIRO_PREVIEW_PUBLIC_PORT", std::to_string(values.ports.previewPublic)},
        {"WORKSPACE", values.workspace},
        {"NUVRA_ZIRO_AUTH_MODE", "commercial-subscription-cli"},
        {"NUVRA_ZIRO_RUNTIME_HOME", runtimeHomePath},
        {"CODEX_HOME", codexHomeMountPath},
        {"NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE", state + "/" + values.runtimeTokenFileName},
        {"NUVRA_ZIRO_DELIVERY_CREDENTIAL_FILE", state + "/" + values.credentialFileName},
        {"NUVRA_ZIRO_RUNTIME_STATE", state},
        {"NUVRA_ZIRO_RUNTIME_WORK_ROOT", workMountPath},
        {"NUVRA_ZIRO_DELIVERY_MODE", std::string(rawValue(values.deliveryMode))},
        {"NUVRA_ZIRO_DELIVERY_LOCAL_MAIN", values.updatesLocalMain ? "1" : "0"},
        {"NUVRA_ZIRO_PRIMARY", "1"},
        {"AGENT_VESKO_STATE_PATH", state + "/state.json"},
    };
}

}  // namespace nz
