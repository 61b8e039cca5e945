#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Runtime/Embedded/EmbeddedContainerRuntimeProvider.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeConfiguration.hpp"
#include "Support/URL.hpp"

namespace nz {

// The command-line mode that boots the embedded runtime, checks its hardening from inside the
// container and over its endpoint, prints a report on standard output and stops it.
class EmbeddedRuntimeAcceptanceProbe {
public:
    struct Check {
        std::string name;
        bool passed = false;
        std::string detail;
        bool operator==(const Check&) const = default;
    };

    // What a probe run touches outside itself.
    struct Environment {
        std::function<std::shared_ptr<EmbeddedContainerRuntimeProvider>(
            const EmbeddedRuntimeConfiguration& configuration, std::uint32_t userID, std::uint32_t groupID)>
            makeProvider;
        // The status of one GET without credentials, cookies or cache; throws when no answer came.
        std::function<long(const URL& url)> unauthenticatedStatus;
        std::function<std::optional<std::string>(const std::string& name)> environmentVariable;
        std::function<std::string()> makeUUID;  // upper-case text form
        std::filesystem::path temporaryDirectory;
        std::filesystem::path currentDirectory;
        std::uint32_t userID = 0;
        std::uint32_t groupID = 0;
        std::ostream* output = nullptr;

        // The real provider, a 10-second HTTP request, the process's environment, identities,
        // temporary and current directory, and standard output.
        static Environment system();
    };

    static constexpr const char* usageLine = "usage: NuvraZiro --embedded-runtime-probe <materialsDir> [probeRoot]";
    static constexpr const char* expansionVariable = "NUVRA_ZIRO_EMBEDDED_EXPANSION";

    // The arguments after the flag; 0 when every check passed, 1 when one failed or the probe did
    // not finish, 2 for a usage error. Never throws.
    static int run(const std::vector<std::string>& arguments);
    static int run(const std::vector<std::string>& arguments, const Environment& environment);

    // The runtime directories of a probe tree, side by side under its root.
    static constexpr std::array<const char*, 4> runtimeDirectoryNames{"workspace", "state", "codex-home", "work"};

    // The configuration of a probe run: the expansion the environment names, else the tree's own.
    static EmbeddedRuntimeConfiguration configuration(const std::filesystem::path& materialsDirectory,
                                                      const std::filesystem::path& probeRoot,
                                                      const Environment& environment);
    // The probe's settings over these materials and this expansion, with the runtime directories
    // of the tree under the root.
    static EmbeddedRuntimeConfiguration configuration(const std::filesystem::path& materialsDirectory,
                                                      const std::filesystem::path& expansionDirectory,
                                                      const std::filesystem::path& probeRoot);

    // The judging of checks 1 to 8 on one command's exit status and output.
    static Check judgeIdentity(std::int32_t exitStatus, const std::string& output, std::uint32_t userID,
                               std::uint32_t groupID);
    static Check judgeReadOnlyRoot(const std::string& output);
    static Check judgeCapabilities(std::int32_t exitStatus, const std::string& output);
    static Check judgeManagedPolicy(std::int32_t exitStatus, const std::string& output);
    static Check judgeNetworkDisabled(const std::string& output);
    static Check judgeDenyRead(std::int32_t exitStatus, const std::string& output);
    static Check judgeShippedTools(const std::string& output);
    static Check judgeFailClosed(const std::string& output);
    static Check judgeUnauthenticatedHealth(long status);

private:
    static std::vector<Check> measure(const std::filesystem::path& materialsDirectory,
                                      const std::filesystem::path& probeRoot, const Environment& environment);
};

}  // namespace nz
