#pragma once

#include <optional>
#include <string>

namespace nz {

// An OCI platform: operating system, architecture and optional variant, as image indexes name them.
struct VirtualMachinePlatform {
    std::string operatingSystem;
    std::string architecture;
    std::optional<std::string> variant;

    // The guest runs on the host's own architecture (the virtual machine is not an emulator of
    // another one): linux/amd64 on x86-64, linux/arm64 on AArch64.
    static VirtualMachinePlatform host() {
#if defined(__aarch64__)
        return {"linux", "arm64", std::nullopt};
#else
        return {"linux", "amd64", std::nullopt};
#endif
    }

    bool operator==(const VirtualMachinePlatform&) const = default;
};

}  // namespace nz
