/*
 * Checks that RuntimeEnvironmentContract::variables copies each launch value into its variable and
 * fills the remaining variables with fixed values.
 */
#include <gtest/gtest.h>

#include "Runtime/RuntimeEnvironmentContract.hpp"

namespace nz {
namespace {

TEST(RuntimeEnvironmentContractTests, LaunchValuesFillTheirVariablesAndTheRestIsFixed) {
    // File names are placed under /runtime/state, as the expected bootstrap and credential paths
    // show, and updatesLocalMain false becomes "0".
    const auto variables = RuntimeEnvironmentContract::variables({
        .ports = {.runtime = 4999, .previewGateway = 5000, .previewPublic = 49153},
        .workspace = "/home/user/Workspace",
        .runtimeTokenFileName = "runtime-token-1.txt",
        .credentialFileName = "runtime-credentials-1.json",
        .deliveryMode = CommercialDeliveryMode::commitOnly,
        .updatesLocalMain = false,
    });
    // There are seventeen variables in all: the eight compared below come from launch values, and
    // the rest are set by the contract.
    EXPECT_EQ(variables.size(), 17u);
    const std::map<std::string, std::string> filledIn{
        {"PORT", "4999"},
        {"PREVIEW_GATEWAY_PORT", "5000"},
        {"NUVRA_ZIRO_PREVIEW_PUBLIC_PORT", "49153"},
        {"WORKSPACE", "/home/user/Workspace"},
        {"NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE", "/runtime/state/runtime-token-1.txt"},
        {"NUVRA_ZIRO_DELIVERY_CREDENTIAL_FILE", "/runtime/state/runtime-credentials-1.json"},
        {"NUVRA_ZIRO_DELIVERY_MODE", std::string(rawValue(CommercialDeliveryMode::commitOnly))},
        {"NUVRA_ZIRO_DELIVERY_LOCAL_MAIN", "0"},
    };
    for (const auto& [name, value] : filledIn) EXPECT_EQ(variables.at(name), value) << name;
    // The state and CODEX_HOME variables equal the contract's mount path constants rather than any
    // launch value.
    EXPECT_EQ(variables.at("NUVRA_ZIRO_RUNTIME_STATE"), RuntimeEnvironmentContract::stateMountPath);
    EXPECT_EQ(variables.at("CODEX_HOME"), RuntimeEnvironmentContract::codexHomeMountPath);
}

}  // namespace
}  // namespace nz
