#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

#include "FakeRuntime.hpp"
#include "Runtime/Container/AppleContainerRuntimeProvider.hpp"
#include "Runtime/RuntimeNames.hpp"
#include "RuntimeFileOwner.hpp"
#include "StandInContainer.hpp"
#include "TemporaryDirectory.hpp"

namespace nz::test {

// A container runtime provider wired to the stand-in tool and the stand-in runtime the way the
// application wires it (default runner, health checker over loopback, real port reservations,
// secure tokens), with its files in a private tree: Workspace and Support/Runtime/{State,
// CodexHome,Work}. The runtime image is installed under its pinned tag, the configuration carries
// a GitHub token, and every port the provider reserves is remembered.
class StandInProvider {
public:
    static const std::string imageTag;
    static const std::string imageDigest;
    static const std::string gitHubToken;

    StandInProvider();

    // Builds the provider from the current configuration and runtime options.
    std::shared_ptr<AppleContainerRuntimeProvider> makeProvider();

    // The provider's operations, with this thread acting as the runtime user for their files.
    RuntimeStartResult start(std::stop_token stop = {});
    RuntimeHealth health();
    RuntimeStopResult stop();

    std::filesystem::path stateDirectory() const { return support / "State"; }
    std::vector<std::filesystem::path> stateFiles() const;
    std::vector<std::uint16_t> reservedPorts() const { return *reservedPorts_; }
    // Stand-in runtimes of this setup that are still alive (found by their dump file argument).
    std::vector<pid_t> liveRuntimeProcesses() const;
    // Nothing holds or listens on the loopback port: a bind succeeds, or only connections in
    // TIME_WAIT remain on it.
    static bool canBind(std::uint16_t port);

    StandInContainer tool;
    TemporaryDirectory root{"nz-provider-standin"};
    const std::filesystem::path workspace = root / "Workspace";
    const std::filesystem::path support = root / "Support" / "Runtime";
    const std::filesystem::path runtimeDump = root / "runtime-dump.json";
    std::optional<RuntimeFileOwner> owner;

    AppleContainerRuntimeConfiguration configuration;
    AppleContainerCommandRunner commandRunner = AppleContainerCommandRunner::foundation();
    // What every `run` starts the runtime with; the dump file is always added.
    FakeRuntimeOptions runtimeOptions;
    AppleContainerRuntimeProvider::NameFactory bootstrapIdentifierFactory = RuntimeNames::makeBootstrapIdentifier;
    std::shared_ptr<AppleContainerRuntimeProvider> provider;

private:
    std::shared_ptr<std::vector<std::uint16_t>> reservedPorts_ = std::make_shared<std::vector<std::uint16_t>>();
};

}  // namespace nz::test
