/*
 * Builds qemu's command line from a VirtualMachineConfiguration, starts qemu as a Subprocess and
 * owns it until it ends. The output callback routes qemu's standard output, the guest console,
 * into a BootLog and its standard error into a Diagnostics buffer that keeps only the last 16 KiB.
 * endLeftover clears or ends whatever a previous run left at the pid file before a launch.
 * Host::system probes for KVM and the TSC frequency. terminate and the destructor escalate from
 * SIGTERM to SIGKILL.
 */
#include "Runtime/VirtualMachine/QemuVirtualMachine.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Runtime/VirtualMachine/BootLog.hpp"
#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/PlatformFileError.hpp"

namespace nz {

// Written by the output callback and read by diagnostics(), so text is touched only under lock.
struct QemuVirtualMachine::Diagnostics {
    static constexpr std::size_t limit = 16 * 1024;
    std::mutex lock;
    std::string text;

    void append(std::string_view bytes) {
        std::lock_guard guard(lock);
        text.append(bytes);
        // Trims from the front. Example: 16,000 bytes held plus 1,000 appended make 17,000, and
        // the first 616 are dropped, leaving 16,384.
        if (text.size() > limit) text.erase(0, text.size() - limit);
    }
};

namespace {

// qemu separates suboptions with commas; a comma inside a value is written twice.
std::string optionValue(const std::filesystem::path& path) {
    // Example: "/a,b" becomes "/a,,b".
    std::string escaped;
    for (const char character : path.string()) {
        escaped += character;
        if (character == ',') escaped += ',';
    }
    return escaped;
}

// Uses sysfs first, then the first "cpu MHz" line. Example: "cpu MHz : 2893.204" gives
// llround(2893204.0) = 2893204 kHz. A value that does not parse, or no such line, yields 0.
std::uint64_t readTSCKilohertz() {
    std::ifstream sysfs("/sys/devices/system/cpu/cpu0/tsc_freq_khz");
    std::uint64_t kilohertz = 0;
    // A read failure or a 0 falls through to /proc/cpuinfo.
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

// Only the first "flags" line is searched, for " vmx" or " svm". /dev/kvm must also open for
// reading and writing, and the temporary descriptor closes at once.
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

// True when the process runs the executable with "-pidfile" and this pid file among its arguments.
bool runsWithPidFile(pid_t pid, const std::filesystem::path& executable, const std::filesystem::path& pidFile) {
    // The /proc exe link must match the canonical executable path; the " (deleted)" suffix is
    // accepted for a binary replaced while it runs.
    const auto directory = "/proc/" + std::to_string(pid);
    std::error_code error;
    const auto running = std::filesystem::read_symlink(directory + "/exe", error).string();
    const auto expected = std::filesystem::weakly_canonical(executable, error).string();
    if (error || (running != expected && running != expected + " (deleted)")) return false;
    const FileDescriptor file(::open((directory + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    // The command line is read up to 1 MiB and split at NUL bytes.
    const auto commandLine = file ? readSome(file.get(), 1 << 20) : std::nullopt;
    if (!commandLine) return false;
    std::vector<std::string_view> arguments;
    for (std::string_view rest = *commandLine; !rest.empty();) {
        // The last argument may lack a trailing NUL; find then returns npos, which is clamped to
        // the size.
        const auto end = std::min(rest.find('\0'), rest.size());
        arguments.push_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    // Starts at 1 to skip the program name; index + 1 < size makes sure "-pidfile" has a value
    // after it, compared as the exact path string.
    for (std::size_t index = 1; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == "-pidfile" && arguments[index + 1] == pidFile.string()) return true;
    }
    return false;
}

// A pidfd polls readable once its process exits. The time left is recomputed on each pass. A poll
// error returns false, just as a timeout does.
bool waitForExit(int pidfd, std::chrono::milliseconds timeout) {
    pollfd exited{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&exited, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready != 0 || left.count() <= 0) return ready > 0;
    }
}

}  // namespace

void QemuVirtualMachine::endLeftover(const std::filesystem::path& pidFile, const Host& host) {
    struct stat status {};
    // lstat does not follow a link, so a link, FIFO or directory at the path is seen as itself.
    if (::lstat(pidFile.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        // remove_all takes a link itself, never what it names, and nothing below a directory.
        std::error_code error;
        std::filesystem::remove_all(pidFile, error);
        if (error) {
            throw VirtualMachineError("the pid file " + pidFile.string() +
                                      " is not a regular file and cannot be removed: " + error.message());
        }
        return;
    }
    FileDescriptor file;
    try {
        file = openRegularFileForReading(pidFile);
    } catch (const PlatformFileError&) {
        return;  // none, or not a pid file of ours
    }
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    // Asks who would block a write lock on the whole file (l_start and l_len are 0). If the query
    // fails, the file is left alone.
    if (::fcntl(file.get(), F_GETLK, &holder) != 0) return;
    std::error_code ignored;
    // No process holds the lock, so the file is stale and is removed.
    if (holder.l_type == F_UNLCK) {
        std::filesystem::remove(pidFile, ignored);
        return;
    }
    // Checked after the pidfd is taken: a signal through it never reaches a process that took
    // over the number in between.
    const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, holder.l_pid, 0)));
    if (!process || !runsWithPidFile(holder.l_pid, host.executablePath, pidFile)) return;
    ::syscall(SYS_pidfd_send_signal, process.get(), SIGTERM, nullptr, 0);
    // Waits 2 s after SIGTERM, then 10 s after SIGKILL. The pid file is removed afterwards whether
    // or not the last wait saw the exit.
    if (!waitForExit(process.get(), std::chrono::seconds(2))) {
        ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
        waitForExit(process.get(), std::chrono::seconds(10));
    }
    std::filesystem::remove(pidFile, ignored);
}

QemuVirtualMachine::Host QemuVirtualMachine::Host::system() {
    return {"/usr/bin/qemu-system-x86_64", hardwareVirtualisationWorks(), readTSCKilohertz()};
}

// Example: a TSC of 2893204 kHz adds " tsc_early_khz=2893204". Extra arguments follow the defaults
// in order, each after one space.
std::string QemuVirtualMachine::kernelCommandLine(const VirtualMachineConfiguration& configuration, const Host& host) {
    std::string line = "console=ttyS0 root=/dev/vda ro rootfstype=ext4 init=/init panic=-1 reboot=t quiet";
    if (host.tscKilohertz > 0) line += " tsc_early_khz=" + std::to_string(host.tscKilohertz);
    for (const auto& argument : configuration.extraKernelArguments) line += " " + argument;
    return line;
}

std::vector<std::string> QemuVirtualMachine::arguments(const VirtualMachineConfiguration& configuration,
                                                       const Host& host) {
    // Bytes are floored to MiB with a floor of 64. Example: 100.5 MiB gives 100M, and 10 MiB gives
    // 64M.
    const auto memoryMebibytes = std::max<std::uint64_t>(configuration.memoryBytes >> 20, 64);
    std::vector<std::string> arguments{
        // clang-format off
        "-M", "microvm,acpi=off",
        "-accel", host.useKVM ? "kvm" : "tcg",
        "-cpu", host.useKVM ? "host" : "max",
        "-smp", std::to_string(std::max(configuration.cpuCount, 1)),
        "-m", std::to_string(memoryMebibytes) + "M",
        "-no-reboot",
        "-display", "none",
        "-monitor", "none",
        // The console comes through qemu's standard output, so the log's size stays in our hands.
        "-chardev", "stdio,id=console,signal=off",
        "-serial", "chardev:console",
        "-kernel", configuration.kernel.string(),
        "-append", kernelCommandLine(configuration, host),
        // clang-format on
    };
    // Disk n gets the id "diskn". Its path and serial have their commas doubled, because both sit
    // inside suboption lists.
    for (std::size_t index = 0; index < configuration.disks.size(); ++index) {
        const auto& disk = configuration.disks[index];
        const auto id = "disk" + std::to_string(index);
        arguments.insert(arguments.end(),
                         {"-drive",
                          "file=" + optionValue(disk.image) + ",if=none,id=" + id +
                              ",format=raw,readonly=" + (disk.readOnly ? "on" : "off"),
                          "-device", "virtio-blk-device,drive=" + id + ",serial=" + optionValue(disk.serial)});
    }
    // Shares get ids "share0", "share1" and so on; their paths and tags are escaped the same way.
    for (std::size_t index = 0; index < configuration.shares.size(); ++index) {
        const auto& share = configuration.shares[index];
        const auto id = "share" + std::to_string(index);
        arguments.insert(
            arguments.end(),
            {"-fsdev", "local,id=" + id + ",path=" + optionValue(share.hostDirectory) + ",security_model=none",
             "-device", "virtio-9p-device,fsdev=" + id + ",mount_tag=" + optionValue(share.tag)});
    }
    // Passed as a separate argument rather than a suboption, so the pid file path is not escaped.
    if (!configuration.pidFile.empty()) arguments.insert(arguments.end(), {"-pidfile", configuration.pidFile.string()});
    // clang-format off
    arguments.insert(arguments.end(),
                     {"-netdev",
                      "user,id=net0,net=10.0.2.0/24,hostfwd=tcp:127.0.0.1:" +
                          std::to_string(configuration.hostForwardPort) + "-:" +
                          std::to_string(configuration.guestForwardPort),
                      "-device", "virtio-net-device,netdev=net0",
                      "-device", "virtio-serial-device",
                      "-chardev", "socket,id=agent,server=on,wait=off,path=" + optionValue(configuration.agentSocket),
                      "-device", "virtserialport,chardev=agent,name=agent"});
    // clang-format on
    return arguments;
}

// The callback holds shared pointers, so the boot log and the diagnostics stay alive as long as
// the subprocess can still call it. PATH is fixed and is the only environment variable given.
std::unique_ptr<QemuVirtualMachine> QemuVirtualMachine::launch(const VirtualMachineConfiguration& configuration,
                                                               const Host& host) {
    auto diagnostics = std::make_shared<Diagnostics>();
    auto bootLog = std::make_shared<BootLog>(configuration.bootLog);
    Subprocess::Options options;
    options.executablePath = host.executablePath;
    options.arguments = arguments(configuration, host);
    options.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    try {
        auto process =
            Subprocess::launch(options, [diagnostics, bootLog](Subprocess::Stream stream, std::string_view bytes) {
                if (stream == Subprocess::Stream::standardOutput) {
                    bootLog->append(bytes);
                } else {
                    diagnostics->append(bytes);
                }
            });
        // The constructor is private, so make_unique cannot reach it.
        return std::unique_ptr<QemuVirtualMachine>(new QemuVirtualMachine(std::move(process), diagnostics));
    } catch (const SubprocessError& error) {
        throw VirtualMachineError("qemu could not be started: " + error.description());
    }
}

QemuVirtualMachine::QemuVirtualMachine(std::shared_ptr<Subprocess> process, std::shared_ptr<Diagnostics> diagnostics)
    : process_(std::move(process)), diagnostics_(std::move(diagnostics)) {}

// Uses a fixed 2 s grace before SIGKILL.
QemuVirtualMachine::~QemuVirtualMachine() {
    // A machine is never left running behind its owner.
    if (process_->isRunning()) terminate(std::chrono::seconds(2));
}

bool QemuVirtualMachine::isRunning() const { return process_->isRunning(); }

std::optional<Subprocess::Termination> QemuVirtualMachine::waitUntilExit(
    std::chrono::steady_clock::duration timeout) const {
    return process_->waitUntilExit(timeout);
}

// The wait after SIGKILL has no time limit and returns only once qemu has been reaped.
void QemuVirtualMachine::terminate(std::chrono::steady_clock::duration grace) {
    process_->sendSignal(SIGTERM);
    if (process_->waitUntilExit(grace)) return;
    process_->sendSignal(SIGKILL);
    process_->waitUntilExit();
}

// Returns a copy taken under the lock, so the callback may keep appending meanwhile.
std::string QemuVirtualMachine::diagnostics() const {
    std::lock_guard guard(diagnostics_->lock);
    return diagnostics_->text;
}

}  // namespace nz
