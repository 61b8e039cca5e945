#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Runtime/VirtualMachine/VirtualMachineConfiguration.hpp"
#include "Support/Subprocess.hpp"

namespace nz {

// One qemu-system-x86_64 process running a microvm machine, started as the calling user.
class QemuVirtualMachine {
public:
    // What the host offers qemu.
    struct Host {
        std::string executablePath;
        bool useKVM = false;
        // The host's TSC frequency in kHz, handed to the guest kernel: without it the guest
        // sometimes hangs calibrating against the PIT under emulation. 0: unknown, not passed.
        std::uint64_t tscKilohertz = 0;

        // /usr/bin/qemu-system-x86_64; KVM only where the CPU has hardware virtualisation and
        // /dev/kvm opens for reading and writing; the TSC frequency from sysfs or /proc/cpuinfo.
        static Host system();
    };

    // qemu's arguments (after the program name): microvm under TCG or KVM, no reboot, the
    // kernel with its command line, the console on qemu's standard output, the disks, the 9p
    // shares, the user network with its loopback forward and the agent's virtio-serial port.
    static std::vector<std::string> arguments(const VirtualMachineConfiguration& configuration, const Host& host);
    static std::string kernelCommandLine(const VirtualMachineConfiguration& configuration, const Host& host);

    // Clears the way for a new machine's pid file, which qemu would follow, truncate and delete
    // (a link) or wait on (a FIFO): anything there but a regular file (a link, a FIFO, a
    // directory) is removed without being followed. Then ends the qemu that a crashed run left
    // holding the pid file (qemu keeps its pid file locked while it runs). Only a process running
    // host's qemu with this very pid file is ended; a pid file that no process holds is removed;
    // anything else is left alone. Throws VirtualMachineError, naming the pid file, when what is
    // there cannot be removed.
    static void endLeftover(const std::filesystem::path& pidFile, const Host& host);

    // Starts qemu (ended with this program, as every child), its console appended to the
    // configuration's boot log (BootLog). Throws VirtualMachineError when it cannot be started.
    static std::unique_ptr<QemuVirtualMachine> launch(const VirtualMachineConfiguration& configuration,
                                                      const Host& host);

    ~QemuVirtualMachine();
    QemuVirtualMachine(const QemuVirtualMachine&) = delete;
    QemuVirtualMachine& operator=(const QemuVirtualMachine&) = delete;

    bool isRunning() const;
    std::optional<Subprocess::Termination> waitUntilExit(std::chrono::steady_clock::duration timeout) const;
    // Ends qemu: SIGTERM, then SIGKILL after the grace time; returns once it has been reaped.
    void terminate(std::chrono::steady_clock::duration grace);
    // The end of what qemu wrote on its standard error, for error messages.
    std::string diagnostics() const;

    struct Diagnostics;

private:
    QemuVirtualMachine(std::shared_ptr<Subprocess> process, std::shared_ptr<Diagnostics> diagnostics);
    std::shared_ptr<Subprocess> process_;
    std::shared_ptr<Diagnostics> diagnostics_;
};

}  // namespace nz
