#pragma once

#include <cstdint>
#include <filesystem>

#include "GuestProtocol/AgentProtocol.hpp"
#include "Runtime/VirtualMachine/ContainerConfiguration.hpp"
#include "Runtime/VirtualMachine/VirtualMachineConfiguration.hpp"

namespace nz {

// A container configuration as the qemu machine and its guest agent take it: the machine's
// resources, disks, shares and forward, and the container the agent starts in it.
struct ContainerMachineMapping {
    // What the configuration leaves to the caller: the boot files and the machine's host side.
    struct Host {
        std::filesystem::path kernel;
        std::filesystem::path initfs;
        std::filesystem::path rootfs;
        std::uint16_t hostForwardPort = 0;
        std::filesystem::path agentSocket;
        std::filesystem::path pidFile;
    };

    static constexpr const char* initfsSerial = "initfs";
    static constexpr const char* rootfsSerial = "rootfs";
    static constexpr const char* interfaceName = "eth0";

    VirtualMachineConfiguration machine;
    AgentContainer container;

    // Throws VirtualMachineError for what the guest cannot give: more than one interface, a
    // mount type it does not know, resource limits other than RLIMIT_NOFILE, capabilities,
    // additional groups, an output writer, no boot log.
    static ContainerMachineMapping make(const ContainerConfiguration& configuration, const Host& host);
};

}  // namespace nz
