/*
 * Test helpers for image-layer work. measuredDisk caches the filesystem capacity reported for each
 * requested byte count. applied turns a layer application into a string, so a test can compare the
 * outcome directly.
 */
#include "LayerApplication.hpp"

#include <map>
#include <mutex>

#include "Runtime/VirtualMachineImage/ExtFilesystemFormat.hpp"
#include "Runtime/VirtualMachineImage/OCILayerApplier.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "TemporaryDirectory.hpp"

namespace nz::test {

ExtFilesystemCapacity measuredDisk(std::uint64_t capacityBytes) {
    // The lock covers both the lookup and the measurement, so concurrent tests asking for the same
    // capacity measure it only once.
    static std::mutex lock;
    static std::map<std::uint64_t, ExtFilesystemCapacity> measured;
    const std::lock_guard held(lock);
    if (const auto found = measured.find(capacityBytes); found != measured.end()) return found->second;
    const TemporaryDirectory scratch("nz-disk-capacity");
    return measured[capacityBytes] = ExtFilesystemFormat::system().capacity(capacityBytes, scratch.path());
}

std::string applied(OCILayerApplier& applier, const std::filesystem::path& blob, const std::string& digest,
                    const std::string& mediaType) {
    try {
        applier.apply(blob, digest, mediaType);
        return "";
    } catch (const VirtualMachineImageError& error) {
        return error.description();
    }
}

}  // namespace nz::test
