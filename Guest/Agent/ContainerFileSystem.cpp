/*
 * Mounts the container's root disk read-only under a staging directory, stacks an overlay on it
 * whose upper layer is a tmpfs, and moves the calling process's root into that overlay with chdir
 * and chroot. After the root change, each described mount is made inside the new root, the
 * resolver file is written when a network is given, and the root is remounted read-only if asked.
 * Each helper throws on its first failing step. The order matters: the overlay must exist before
 * the root changes, while described mount points and /etc are resolved inside the new root.
 */
#include "ContainerFileSystem.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GuestSystemError.hpp"

namespace nz {

namespace {

namespace fs = std::filesystem;

// main mounts a tmpfs on /run, so these staging mount points are created in memory, outside the
// image.
const fs::path stagingDirectory = "/run/container";

void mountOrThrow(const std::string& source, const fs::path& target, const std::string& type, unsigned long flags,
                  const std::string& data) {
    // An empty type or data text becomes a null pointer; the final read-only remount relies on
    // this to pass no file system type and no data.
    if (::mount(source.c_str(), target.c_str(), type.empty() ? nullptr : type.c_str(), flags,
                data.empty() ? nullptr : data.c_str()) != 0) {
        throw guestSystemError("mount " + type + " on " + target.string());
    }
}

void makeDirectories(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    // The error_code overload turns a failure into one runtime_error with the system's message; a
    // directory that already exists is not an error.
    if (error) throw std::runtime_error("create " + path.string() + ": " + error.message());
}

struct MountOptions {
    unsigned long flags = 0;
    std::string data;
};

// Known names become MS_ flags and the rest are joined into the data text. For example {"ro",
// "mode=0755", "nodev"} gives MS_RDONLY | MS_NODEV and data "mode=0755". "rw" maps to 0, so it
// adds no flag and never reaches the data text.
MountOptions splitOptions(const std::vector<std::string>& options) {
    static const std::map<std::string, unsigned long> flagNames{{"ro", MS_RDONLY},
                                                                {"nosuid", MS_NOSUID},
                                                                {"nodev", MS_NODEV},
                                                                {"noexec", MS_NOEXEC},
                                                                {"noatime", MS_NOATIME},
                                                                {"relatime", MS_RELATIME},
                                                                {"rw", 0}};
    MountOptions result;
    for (const auto& option : options) {
        if (const auto flag = flagNames.find(option); flag != flagNames.end()) {
            result.flags |= flag->second;
        } else {
            // The comma goes only between items, so the data text never starts with one.
            if (!result.data.empty()) result.data += ',';
            result.data += option;
        }
    }
    return result;
}

// Runs after the chroot, so the destination is created inside the container's root. An empty
// source falls back to the type name; for example, proc is mounted from "proc".
void mountDescribed(const AgentMount& mount) {
    makeDirectories(mount.destination);
    auto options = splitOptions(mount.options);
    std::string source = mount.source.empty() ? mount.type : mount.source;
    if (mount.type == "9p") {
        const std::string transport = "trans=virtio,version=9p2000.L,msize=262144";
        // The transport options come first and any options from the request follow them.
        options.data = options.data.empty() ? transport : transport + "," + options.data;
    }
    mountOrThrow(source, mount.destination, mount.type, options.flags, options.data);
}

void writeResolver(const std::vector<std::string>& nameServers) {
    // Without name servers, the image's own resolver file is left as it is.
    if (nameServers.empty()) return;
    makeDirectories("/etc");
    std::error_code ignored;
    fs::remove("/etc/resolv.conf", ignored);  // an image's link to elsewhere is replaced
    std::ofstream file("/etc/resolv.conf", std::ios::trunc);
    for (const auto& server : nameServers) file << "nameserver " << server << "\n";
    // flush reports the stream's state, so a failed open or write is caught here rather than lost
    // when the stream closes.
    if (!file.flush()) throw std::runtime_error("write /etc/resolv.conf");
}

}  // namespace

// Reads the first line of each /sys/block entry's serial file; entries without one fail getline
// and are skipped. If the directory cannot be listed, the error_code overload yields no entries
// and the search throws. A match in /sys/block/vdb gives /dev/vdb.
fs::path blockDeviceWithSerial(const std::string& serial) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/block", error)) {
        std::ifstream file(entry.path() / "serial");
        std::string value;
        if (std::getline(file, value) && value == serial) return fs::path("/dev") / entry.path().filename();
    }
    throw std::runtime_error("no disk has the serial \"" + serial + "\"");
}

void enterContainerFileSystem(const AgentContainer& container) {
    const auto device = blockDeviceWithSerial(container.rootDiskSerial);
    const auto lower = stagingDirectory / "lower";
    const auto layer = stagingDirectory / "layer";
    const auto root = stagingDirectory / "root";
    // Every mount point must exist before the mounts below use it.
    for (const auto& directory : {lower, layer, root}) makeDirectories(directory);

    // The image disk stays read-only; all changes land in the upper layer.
    mountOrThrow(device.string(), lower, "ext4", MS_RDONLY, "");
    // The upper and work directories both sit on this one tmpfs, since overlayfs needs them on the
    // same file system.
    mountOrThrow("tmpfs", layer, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    makeDirectories(layer / "upper");
    makeDirectories(layer / "work");
    mountOrThrow("overlay", root, "overlay", 0,
                 "lowerdir=" + lower.string() + ",upperdir=" + (layer / "upper").string() +
                     ",workdir=" + (layer / "work").string());

    // chroot(".") after chdir puts the root at the overlay, and the second chdir moves the working
    // directory inside the new root so no path stays outside it.
    if (::chdir(root.c_str()) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0) {
        throw guestSystemError("enter the container root");
    }
    // Described mounts come after the chroot, so their destinations are paths in the container.
    for (const auto& mount : container.mounts) mountDescribed(mount);
    if (container.network) writeResolver(container.network->nameServers);
    // Comes last, so the mount points and resolver file above could still be created in the
    // writable overlay.
    if (container.readOnlyRoot) {
        mountOrThrow("", "/", "", MS_REMOUNT | MS_BIND | MS_RDONLY, "");
    }
}

}  // namespace nz
