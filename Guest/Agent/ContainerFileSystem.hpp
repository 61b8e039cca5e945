#pragma once

#include <filesystem>
#include <string>

#include "GuestProtocol/AgentProtocol.hpp"

namespace nz {

// Builds the container's file system and makes the calling process (the agent) enter it:
// - the root disk (found by its virtio serial) is mounted read-only;
// - an overlay over it, with its upper layer on a tmpfs, lets mount points and the resolver
//   file be created in an image that lacks them;
// - the agent changes its root to the overlay, then mounts the described mounts in order;
// - for a read-only root, the overlay's mount is finally made read-only, so nothing in the
//   container (which keeps no capability to remount) can write to it.
// Throws std::runtime_error naming the failed step.
void enterContainerFileSystem(const AgentContainer& container);

// The block device whose virtio serial is the given text, e.g. /dev/vdb.
std::filesystem::path blockDeviceWithSerial(const std::string& serial);

}  // namespace nz
