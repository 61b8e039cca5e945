/*
 * Translates a ContainerConfiguration plus host-supplied paths into the qemu machine configuration
 * and the container description the guest agent receives. make copies resources and boot files,
 * rewrites each mount for the guest, reduces at most one interface to the agent's network form,
 * and throws VirtualMachineError for any setting the guest cannot honour. Mounts are finally
 * ordered by destination depth so parents are mounted before anything beneath them.
 */
#include "Runtime/VirtualMachine/ContainerMachineMapping.hpp"

#include <algorithm>
#include <limits>

#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/Numbers.hpp"

namespace nz {

namespace {

// True when any of the five capability sets names something; make refuses such a process, so only
// all-empty sets pass.
bool hasCapabilities(const ContainerConfiguration::Capabilities& capabilities) {
    return !capabilities.bounding.empty() || !capabilities.effective.empty() || !capabilities.inheritable.empty() ||
           !capabilities.permitted.empty() || !capabilities.ambient.empty();
}

AgentNetwork agentNetwork(const ContainerConfiguration::NetworkInterface& interface,
                          const std::optional<ContainerConfiguration::DNS>& dns) {
    AgentNetwork network;
    network.interfaceName = ContainerMachineMapping::interfaceName;
    const auto slash = interface.address.find('/');
    network.address = interface.address.substr(0, slash);
    if (slash != std::string::npos) {
        const auto prefix = parseInt32(std::string_view(interface.address).substr(slash + 1));
        // The prefix must parse and lie in 0 to 32: "/33", "/-1" or "/x" all throw.
        if (!prefix || *prefix < 0 || *prefix > 32) {
            throw VirtualMachineError("the interface address \"" + interface.address + "\" has no valid prefix");
        }
        network.prefixLength = *prefix;
    }
    network.gateway = interface.gateway;
    // Only the nameservers reach the agent; domain, search domains and options are not carried.
    if (dns) network.nameServers = dns->nameservers;
    return network;
}

// Counts the non-empty components after lexical normalization, so "/tmp/./a" and "tmp/a/" both
// have depth 2 (the trailing slash yields an empty part) and "/" has depth 0.
std::size_t pathDepth(const std::string& path) {
    std::size_t depth = 0;
    for (const auto& part : std::filesystem::path(path).lexically_normal().relative_path()) {
        if (!part.empty()) ++depth;
    }
    return depth;
}

}  // namespace

ContainerMachineMapping ContainerMachineMapping::make(const ContainerConfiguration& configuration, const Host& host) {
    ContainerMachineMapping mapping;
    auto& machine = mapping.machine;
    auto& container = mapping.container;

    // The upper bound keeps the narrowing to int below lossless.
    if (configuration.cpus < 1 || configuration.cpus > std::numeric_limits<int>::max()) {
        throw VirtualMachineError("the machine needs at least one processor");
    }
    if (!configuration.bootLog) throw VirtualMachineError("the machine's console needs a boot log");
    machine.kernel = host.kernel;
    machine.cpuCount = static_cast<int>(configuration.cpus);
    machine.memoryBytes = configuration.memoryInBytes;
    // The initfs disk is always read-only; only the root disk follows readOnlyRoot, and its serial
    // is what the container is told to use as root.
    machine.disks = {{host.initfs, initfsSerial, true}, {host.rootfs, rootfsSerial, configuration.readOnlyRoot}};
    machine.hostForwardPort = host.hostForwardPort;
    machine.bootLog = *configuration.bootLog;
    machine.agentSocket = host.agentSocket;
    machine.pidFile = host.pidFile;

    container.rootDiskSerial = rootfsSerial;
    container.readOnlyRoot = configuration.readOnlyRoot;
    for (const auto& mount : configuration.mounts) {
        if (mount.type == "virtiofs") {
            // Host directories travel over 9p, each under a tag of its own.
            const auto tag = "share" + std::to_string(machine.shares.size());
            // Tags count shares in mount order: the first virtiofs mount becomes share0, the next
            // share1, and the guest mount uses the tag as its source.
            machine.shares.push_back({mount.source, tag});
            container.mounts.push_back({"9p", tag, mount.destination, mount.options});
        } else if (mount.type == "devpts") {
            // The container gets no terminals: its processes talk through pipes only.
            continue;
        } else if (mount.type == "proc" || mount.type == "sysfs" || mount.type == "devtmpfs" || mount.type == "tmpfs") {
            container.mounts.push_back({mount.type, mount.source, mount.destination, mount.options});
        } else {
            throw VirtualMachineError("the guest cannot mount a file system of type \"" + mount.type + "\"");
        }
    }

    // More than one interface throws; none leaves container.network as AgentContainer initializes
    // it.
    if (configuration.interfaces.size() > 1) throw VirtualMachineError("the machine has one network interface");
    if (!configuration.interfaces.empty()) {
        container.network = agentNetwork(configuration.interfaces.front(), configuration.dns);
    }

    const auto& process = configuration.process;
    if (hasCapabilities(process.capabilities)) {
        throw VirtualMachineError("the guest runs every process without capabilities");
    }
    if (!process.user.additionalGroups.empty()) {
        throw VirtualMachineError("the guest runs every process without additional groups");
    }
    // Any output writer throws, since the first process's output has no route other than the boot
    // log.
    if (process.standardOutput || process.standardError) {
        throw VirtualMachineError("the first process's output goes to the boot log");
    }
    container.process.arguments = process.arguments;
    container.process.environment = process.environment;
    container.process.workingDirectory = process.workingDirectory;
    container.process.userID = process.user.uid;
    container.process.groupID = process.user.gid;
    // Only RLIMIT_NOFILE is accepted; when it appears more than once, the last entry's soft and
    // hard values win.
    for (const auto& limit : process.resourceLimits) {
        if (limit.kind != "RLIMIT_NOFILE") {
            throw VirtualMachineError("the guest sets no resource limit \"" + limit.kind + "\"");
        }
        container.process.openFilesSoftLimit = limit.soft;
        container.process.openFilesHardLimit = limit.hard;
    }
    // A mount must not hide one inside it: a share under /tmp goes after the tmpfs on /tmp.
    std::stable_sort(container.mounts.begin(), container.mounts.end(), [](const AgentMount& a, const AgentMount& b) {
        // stable_sort keeps configuration order among equal depths, so /dev (depth 1) still
        // precedes /dev/shm (depth 2) and same-depth mounts stay as listed.
        return pathDepth(a.destination) < pathDepth(b.destination);
    });
    return mapping;
}

}  // namespace nz
