/*
 * Picks the process's path at start: with the probe flag among the arguments, the acceptance probe
 * runs and its status is returned; otherwise the application runs and 0 is returned.
 */
#include "NuvraZiroEntry.hpp"

#include <algorithm>

#include "Runtime/Embedded/EmbeddedRuntimeAcceptanceProbe.hpp"

namespace nz {

std::optional<std::vector<std::string>> NuvraZiroEntry::probeArguments(const std::vector<std::string>& arguments) {
    const auto flag = std::find(arguments.begin(), arguments.end(), probeFlag);
    if (flag == arguments.end()) return std::nullopt;
    // Only what follows the first flag is passed on, so "x", flag, "y" gives just "y".
    return std::vector<std::string>(flag + 1, arguments.end());
}

int NuvraZiroEntry::main(int argc, char** argv, const std::function<void(int argc, char** argv)>& runApplication) {
    // A negative argc counts as no arguments.
    const std::vector<std::string> arguments(argv, argv + std::max(argc, 0));
    if (const auto probe = probeArguments(arguments)) return EmbeddedRuntimeAcceptanceProbe::run(*probe);
    runApplication(argc, argv);
    return 0;
}

}  // namespace nz
