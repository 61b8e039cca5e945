#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Runtime/Embedded/EmbeddedRuntimeConfiguration.hpp"
#include "Runtime/Embedded/ExpandedEmbeddedRuntime.hpp"
#include "Runtime/RuntimeEnvironmentContract.hpp"
#include "Runtime/VirtualMachine/ContainerConfiguration.hpp"

namespace nz {

// One validated container launch of the embedded road: the runtime's environment contract,
// the image's command line, a non-root user, resources, host shares and in-memory mounts.
struct EmbeddedContainerLaunchPlan {
    struct User {
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        bool operator==(const User&) const = default;
    };
    struct OpenFileLimits {
        std::uint64_t soft = 0;
        std::uint64_t hard = 0;
        bool operator==(const OpenFileLimits&) const = default;
    };
    struct Share {
        std::string source;
        std::string destination;
        bool operator==(const Share&) const = default;
    };

    static constexpr std::uint16_t runtimePort = 4999;
    static constexpr std::uint16_t previewGatewayPort = 5000;
    // The machine's forward keeps the guest's port numbers, so the preview is reached at its own.
    static constexpr RuntimeEnvironmentContract::Ports containerPorts{runtimePort, previewGatewayPort,
                                                                      previewGatewayPort};
    static constexpr const char* stateMountPath = RuntimeEnvironmentContract::stateMountPath;
    static constexpr const char* codexHomeMountPath = RuntimeEnvironmentContract::codexHomeMountPath;
    static constexpr const char* workMountPath = RuntimeEnvironmentContract::workMountPath;
    static constexpr const char* runtimeHomePath = RuntimeEnvironmentContract::runtimeHomePath;
    // The largest memory size whose byte count fits 64 bits.
    static constexpr std::int64_t maximumMemoryLimitGigabytes = (std::int64_t{1} << 34) - 1;

    std::string containerIdentifier;
    std::map<std::string, std::string> environment;
    std::vector<std::string> entrypoint;
    std::string workingDirectory;
    User user;
    std::int64_t cpuCount = 0;
    std::uint64_t memoryBytes = 0;
    OpenFileLimits openFileLimits;
    std::vector<Share> shares;
    std::vector<std::string> tmpfsDestinations;

    // What one launch builds its plan from; passed with designated initialisers.
    struct Input {
        EmbeddedRuntimeConfiguration configuration;
        ExpandedEmbeddedRuntime runtime;
        std::string containerIdentifier;
        std::string runtimeTokenFileName;
        std::string credentialFileName;
        std::uint32_t runtimeUserID = 0;
        std::uint32_t runtimeGroupID = 0;
    };

    // Throws AppleContainerRuntimeError::invalidConfiguration for the first rule broken.
    static EmbeddedContainerLaunchPlan make(const Input& input);

    // The virtual-machine layer's configuration for this plan, from its defaults.
    ContainerConfiguration containerConfiguration(const ContainerConfiguration::NetworkInterface& interface,
                                                  const std::filesystem::path& bootLog,
                                                  std::shared_ptr<ContainerConfiguration::Writer> processOutput) const;

    bool operator==(const EmbeddedContainerLaunchPlan&) const = default;

private:
    EmbeddedContainerLaunchPlan() = default;
};

}  // namespace nz
