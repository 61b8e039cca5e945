#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nz {

struct VirtualMachineDisk {
    std::filesystem::path image;  // raw disk image
    std::string serial;           // how the guest tells the disks apart
    bool readOnly = true;
    bool operator==(const VirtualMachineDisk&) const = default;
};

// A host directory the guest mounts over 9p by its tag.
struct VirtualMachineShare {
    std::filesystem::path hostDirectory;
    std::string tag;
    bool operator==(const VirtualMachineShare&) const = default;
};

// One virtual machine of the embedded road. The first disk is the guest's boot disk (the initfs
// holding the agent); the guest reaches the host through qemu's user network, and the host
// reaches the guest's port guestForwardPort on 127.0.0.1:hostForwardPort.
struct VirtualMachineConfiguration {
    std::filesystem::path kernel;  // uncompressed vmlinux with a PVH entry
    std::vector<std::string> extraKernelArguments;
    int cpuCount = 1;
    std::uint64_t memoryBytes = 512ull << 20;
    std::vector<VirtualMachineDisk> disks;
    std::vector<VirtualMachineShare> shares;
    std::uint16_t hostForwardPort = 0;
    std::uint16_t guestForwardPort = 4999;
    std::filesystem::path bootLog;      // the guest console is appended here
    std::filesystem::path agentSocket;  // unix socket qemu listens on for the agent channel
    // Holds the machine's process id while it runs, so that a later run can end a machine left
    // behind by a run that crashed. Empty: none.
    std::filesystem::path pidFile;
    bool operator==(const VirtualMachineConfiguration&) const = default;
};

}  // namespace nz
