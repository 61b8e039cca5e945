#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nz {

// The executable's one entry for its two uses: the acceptance probe of the embedded runtime, or
// the desktop application.
class NuvraZiroEntry {
public:
    static constexpr const char* probeFlag = "--embedded-runtime-probe";

    NuvraZiroEntry() = delete;

    // The probe's arguments when the flag occurs, the executable's path included in the scan:
    // whatever follows its first occurrence.
    static std::optional<std::vector<std::string>> probeArguments(const std::vector<std::string>& arguments);

    // Runs the probe and returns its status, or else the application and returns 0 once it ends.
    static int main(int argc, char** argv, const std::function<void(int argc, char** argv)>& runApplication);
};

}  // namespace nz
