// The guest agent: /init of the embedded road's virtual machine.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "GuestProtocol/AgentProtocol.hpp"
#include "GuestAgent.hpp"
#include "GuestNetwork.hpp"

namespace {

namespace fs = std::filesystem;

void say(const std::string& message) {
    const auto line = "nz-guest-agent: " + message + "\n";
    [[maybe_unused]] auto written = ::write(2, line.data(), line.size());
}

void mountSystem(const char* source, const char* target, const char* type, unsigned long flags) {
    ::mkdir(target, 0755);
    if (::mount(source, target, type, flags, nullptr) != 0 && errno != EBUSY) {
        say(std::string("cannot mount ") + target + ": " + std::strerror(errno));
    }
}

// The virtio-serial port named "agent", e.g. /dev/vport0p1. Ports appear a little after boot.
fs::path agentPort() {
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/sys/class/virtio-ports", error)) {
            std::ifstream file(entry.path() / "name");
            std::string name;
            const auto device = fs::path("/dev") / entry.path().filename();
            if (std::getline(file, name) && name == nz::agentPortName && fs::exists(device)) return device;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

[[noreturn]] void powerOff() {
    ::kill(-1, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(-1, SIGKILL);
    ::sync();
    // The machine has no power-off device without ACPI; a restart (a triple fault, reboot=t on
    // the kernel command line) ends qemu, which runs with -no-reboot.
    ::reboot(RB_AUTOBOOT);
    for (;;) ::pause();
}

// What the container's processes see as their init (/proc/1): no capability in any set, and no
// work but reaping the orphans that are handed to it. The agent, its child, keeps the privileges
// it needs. When the agent ends without powering off, so does this process, and the kernel's
// panic then ends qemu.
[[noreturn]] void reapFor(pid_t agent) {
    for (int capability = 0; capability <= 63; ++capability) ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, data) != 0)
        say(std::string("cannot drop capabilities: ") + std::strerror(errno));
    for (;;) {
        int status;
        const pid_t ended = ::wait(&status);
        if (ended == agent || (ended < 0 && errno == ECHILD)) ::_exit(1);
    }
}

}  // namespace

int main() {
    const pid_t agent = ::fork();
    if (agent > 0) reapFor(agent);
    if (agent < 0) say(std::string("cannot fork the agent, it runs as init: ") + std::strerror(errno));
    mountSystem("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    mountSystem("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    mountSystem("devtmpfs", "/dev", "devtmpfs", MS_NOSUID);
    mountSystem("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV);
    try {
        nz::bringLoopbackUp();
    } catch (const std::exception& error) {
        say(error.what());
    }

    const auto port = agentPort();
    const int portDescriptor = port.empty() ? -1 : ::open(port.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (portDescriptor < 0) {
        say("no host channel named \"" + std::string(nz::agentPortName) + "\"");
        powerOff();
    }
    try {
        nz::GuestAgent(portDescriptor, 2).run();
    } catch (const std::exception& error) {
        say(error.what());
    }
    say("powering off");
    powerOff();
}
