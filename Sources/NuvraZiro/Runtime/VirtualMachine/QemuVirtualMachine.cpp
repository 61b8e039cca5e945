#include "Runtime/VirtualMachine/QemuVirtualMachine.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

#include <csignal>
#include <fcntl.h>

#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/FileDescriptor.hpp"

namespace nz {

struct QemuVirtualMachine::Diagnostics {
    static constexpr std::size_t limit = 16 * 1024;
    std::mutex lock;
    std::string text;

    void append(std::string_view bytes) {
        std::lock_guard guard(lock);
        text.append(bytes);
        if (text.size() > limit) text.erase(0, text.size() - limit);
    }
};

namespace {

// qemu separates suboptions with commas; a comma inside a value is written twice.
std::string optionValue(const std::filesystem::path& path) {
    std::string escaped;
    for (const char character : path.string()) {
        escaped += character;
        if (character == ',') escaped += ',';
    }
    return escaped;
}

std::uint64_t readTSCKilohertz() {
    std::ifstream sysfs("/sys/devices/system/cpu/cpu0/tsc_freq_khz");
    std::uint64_t kilohertz = 0;
    if (sysfs >> kilohertz && kilohertz > 0) return kilohertz;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("cpu MHz", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) break;
        try {
            return std::uint64_t(std::llround(std::stod(line.substr(colon + 1)) * 1000));
        } catch (const std::exception&) {
            break;
        }
    }
    return 0;
}

bool hardwareVirtualisationWorks() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool flagged = false;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            flagged = line.find(" vmx") != std::string::npos || line.find(" svm") != std::string::npos;
            break;
        }
    }
    if (!flagged) return false;
    return FileDescriptor(::open("/dev/kvm", O_RDWR | O_CLOEXEC)).isOpen();
}

}  // namespace

QemuVirtualMachine::Host QemuVirtualMachine::Host::system() {
    return {"/usr/bin/qemu-system-x86_64", hardwareVirtualisationWorks(), readTSCKilohertz()};
}

std::string QemuVirtualMachine::kernelCommandLine(const VirtualMachineConfiguration& configuration,
                                                  const Host& host) {
    std::string line = "console=ttyS0 root=/dev/vda ro rootfstype=ext4 init=/init panic=-1 reboot=t quiet";
    if (host.tscKilohertz > 0) line += " tsc_early_khz=" + std::to_string(host.tscKilohertz);
    for (const auto& argument : configuration.extraKernelArguments) line += " " + argument;
    return line;
}

std::vector<std::string> QemuVirtualMachine::arguments(const VirtualMachineConfiguration& configuration,
                                                       const Host& host) {
    const auto memoryMebibytes = std::max<std::uint64_t>(configuration.memoryBytes >> 20, 64);
    std::vector<std::string> arguments{
        "-M", "microvm,acpi=off",
        "-accel", host.useKVM ? "kvm" : "tcg",
        "-cpu", host.useKVM ? "host" : "max",
        "-smp", std::to_string(std::max(configuration.cpuCount, 1)),
        "-m", std::to_string(memoryMebibytes) + "M",
        "-no-reboot",
        "-display", "none",
        "-monitor", "none",
        "-chardev", "file,id=console,append=on,path=" + optionValue(configuration.bootLog),
        "-serial", "chardev:console",
        "-kernel", configuration.kernel.string(),
        "-append", kernelCommandLine(configuration, host),
    };
    for (std::size_t index = 0; index < configuration.disks.size(); ++index) {
        const auto& disk = configuration.disks[index];
        const auto id = "disk" + std::to_string(index);
        arguments.insert(arguments.end(),
                         {"-drive",
                          "file=" + optionValue(disk.image) + ",if=none,id=" + id + ",format=raw,readonly=" +
                              (disk.readOnly ? "on" : "off"),
                          "-device", "virtio-blk-device,drive=" + id + ",serial=" + optionValue(disk.serial)});
    }
    for (std::size_t index = 0; index < configuration.shares.size(); ++index) {
        const auto& share = configuration.shares[index];
        const auto id = "share" + std::to_string(index);
        arguments.insert(arguments.end(),
                         {"-fsdev", "local,id=" + id + ",path=" + optionValue(share.hostDirectory) +
                                        ",security_model=none",
                          "-device", "virtio-9p-device,fsdev=" + id + ",mount_tag=" + optionValue(share.tag)});
    }
    arguments.insert(arguments.end(),
                     {"-netdev",
                      "user,id=net0,net=10.0.2.0/24,hostfwd=tcp:127.0.0.1:" +
                          std::to_string(configuration.hostForwardPort) + "-:" +
                          std::to_string(configuration.guestForwardPort),
                      "-device", "virtio-net-device,netdev=net0",
                      "-device", "virtio-serial-device",
                      "-chardev", "socket,id=agent,server=on,wait=off,path=" + optionValue(configuration.agentSocket),
                      "-device", "virtserialport,chardev=agent,name=agent"});
    return arguments;
}

std::unique_ptr<QemuVirtualMachine> QemuVirtualMachine::launch(const VirtualMachineConfiguration& configuration,
                                                               const Host& host) {
    auto diagnostics = std::make_shared<Diagnostics>();
    Subprocess::Options options;
    options.executablePath = host.executablePath;
    options.arguments = arguments(configuration, host);
    options.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    try {
        auto process = Subprocess::launch(options, [diagnostics](Subprocess::Stream, std::string_view bytes) {
            diagnostics->append(bytes);
        });
        return std::unique_ptr<QemuVirtualMachine>(new QemuVirtualMachine(std::move(process), diagnostics));
    } catch (const SubprocessError& error) {
        throw VirtualMachineError("qemu could not be started: " + error.description());
    }
}

QemuVirtualMachine::QemuVirtualMachine(std::shared_ptr<Subprocess> process, std::shared_ptr<Diagnostics> diagnostics)
    : process_(std::move(process)), diagnostics_(std::move(diagnostics)) {}

QemuVirtualMachine::~QemuVirtualMachine() {
    // A machine is never left running behind its owner.
    if (process_->isRunning()) terminate(std::chrono::seconds(2));
}

bool QemuVirtualMachine::isRunning() const {
    return process_->isRunning();
}

std::optional<Subprocess::Termination> QemuVirtualMachine::waitUntilExit(
    std::chrono::steady_clock::duration timeout) const {
    return process_->waitUntilExit(timeout);
}

void QemuVirtualMachine::terminate(std::chrono::steady_clock::duration grace) {
    process_->sendSignal(SIGTERM);
    if (process_->waitUntilExit(grace)) return;
    process_->sendSignal(SIGKILL);
    process_->waitUntilExit();
}

std::string QemuVirtualMachine::diagnostics() const {
    std::lock_guard guard(diagnostics_->lock);
    return diagnostics_->text;
}

}  // namespace nz
