#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Runtime/Embedded/EmbeddedContainerRuntimeProvider.hpp"
#include "RuntimeFileOwner.hpp"
#include "ScriptedVirtualMachineImageService.hpp"
#include "ScriptedVirtualMachineNetwork.hpp"
#include "ScriptedVirtualMachineService.hpp"
#include "TemporaryDirectory.hpp"

namespace nz::test {

// The embedded provider over small real materials (expanded by the real store with a scripted
// image service), a scripted network and scripted machines, in a private tree that belongs to
// a non-root runtime user.
class EmbeddedProviderTestBench {
public:
    EmbeddedProviderTestBench();

    // Every directory in the tree, short timeouts.
    EmbeddedRuntimeConfiguration configuration() const;
    EmbeddedContainerRuntimeProvider::Collaborators collaborators(EmbeddedRuntimeConfiguration configuration,
                                                                  std::uint32_t userID, std::uint32_t groupID);
    std::shared_ptr<EmbeddedContainerRuntimeProvider> provider();
    std::shared_ptr<EmbeddedContainerRuntimeProvider> provider(EmbeddedRuntimeConfiguration configuration,
                                                               std::uint32_t userID, std::uint32_t groupID);

    // The files directly in the state directory.
    std::vector<std::string> stateFiles() const;
    std::shared_ptr<ScriptedVirtualMachineService> lastMachine() const;

    TemporaryDirectory root{"nz-embedded-provider"};
    std::filesystem::path materials;
    std::filesystem::path expansion;
    std::filesystem::path state;
    std::optional<RuntimeFileOwner> owner;

    std::shared_ptr<ScriptedVirtualMachineImageService> images = std::make_shared<ScriptedVirtualMachineImageService>();
    std::shared_ptr<ScriptedVirtualMachineNetwork> network = std::make_shared<ScriptedVirtualMachineNetwork>();
    std::atomic<int> networksMade{0};
    ScriptedVirtualMachineService::Script machineScript;
    std::vector<std::shared_ptr<ScriptedVirtualMachineService>> machines;
    std::function<bool()> healthy = [] { return true; };
    std::atomic<int> healthChecks{0};
    // The provider's wall clock; the real one unless a test sets its own.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    int launches = 0;
};

}  // namespace nz::test
