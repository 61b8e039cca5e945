#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nz {

// What the virtual-machine layer needs to run one container: the machine's resources and
// devices, the container's mounts and its first process. A default-constructed value is the
// layer's default configuration.
struct ContainerConfiguration {
    // Receives output of the container's first process in chunks.
    class Writer {
    public:
        virtual ~Writer() = default;
        virtual void write(std::string_view bytes) = 0;
        virtual void close() = 0;
    };

    struct NetworkInterface {
        std::string address;                 // IPv4 with prefix length, "10.0.2.15/24"
        std::optional<std::string> gateway;  // dotted-decimal IPv4
        std::optional<std::string> macAddress;
        bool operator==(const NetworkInterface&) const = default;
    };

    struct DNS {
        std::vector<std::string> nameservers;
        std::optional<std::string> domain;
        std::vector<std::string> searchDomains;
        std::vector<std::string> options;
        bool operator==(const DNS&) const = default;
    };

    struct Mount {
        std::string type;  // "virtiofs" (a host share), "tmpfs", "proc", ...
        std::string source;
        std::string destination;
        std::vector<std::string> options;
        bool operator==(const Mount&) const = default;
    };

    struct User {
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        std::optional<std::uint32_t> umask;
        std::vector<std::uint32_t> additionalGroups;
        std::string username;
        bool operator==(const User&) const = default;
    };

    struct ResourceLimit {
        std::string kind;  // "RLIMIT_NOFILE", ...
        std::uint64_t hard = 0;
        std::uint64_t soft = 0;
        bool operator==(const ResourceLimit&) const = default;
    };

    // Capability names ("CAP_CHOWN", ...) per set.
    struct Capabilities {
        std::vector<std::string> bounding;
        std::vector<std::string> effective;
        std::vector<std::string> inheritable;
        std::vector<std::string> permitted;
        std::vector<std::string> ambient;
        bool operator==(const Capabilities&) const = default;
    };

    struct Process {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;  // KEY=VALUE texts
        std::string workingDirectory = "/";
        User user;
        std::vector<ResourceLimit> resourceLimits;
        Capabilities capabilities = defaultCapabilities();
        std::shared_ptr<Writer> standardOutput;  // nothing: the layer's default (the boot log)
        std::shared_ptr<Writer> standardError;
        bool operator==(const Process&) const = default;
    };

    // The mounts every Linux container gets before its own.
    static std::vector<Mount> defaultSystemMounts() {
        return {
            {"proc", "proc", "/proc", {"nosuid", "nodev", "noexec"}},
            {"sysfs", "sysfs", "/sys", {"nosuid", "nodev", "noexec", "ro"}},
            {"devtmpfs", "devtmpfs", "/dev", {"nosuid", "mode=755"}},
            {"devpts", "devpts", "/dev/pts", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620"}},
            {"tmpfs", "shm", "/dev/shm", {"nosuid", "nodev", "noexec", "mode=1777"}},
        };
    }

    // A process keeps the capabilities a container conventionally keeps unless told otherwise.
    static Capabilities defaultCapabilities() {
        const std::vector<std::string> conventional{
            "CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER",
            "CAP_MKNOD",   "CAP_NET_RAW",      "CAP_SETGID",           "CAP_SETUID",
            "CAP_SETFCAP", "CAP_SETPCAP",      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
            "CAP_KILL",    "CAP_AUDIT_WRITE"};
        return {conventional, conventional, {}, conventional, {}};
    }

    std::int64_t cpus = 4;
    std::uint64_t memoryInBytes = 1024ull * 1024 * 1024;
    std::vector<NetworkInterface> interfaces;
    std::optional<DNS> dns;  // nothing: the layer's default resolver set-up
    std::optional<std::string> hostname;
    std::optional<std::filesystem::path> bootLog;
    bool useInit = false;      // run the first process under a reaping init
    bool readOnlyRoot = true;  // the root file system disk is attached read-only
    std::vector<Mount> mounts = defaultSystemMounts();
    Process process;

    bool operator==(const ContainerConfiguration&) const = default;
};

}  // namespace nz
