/*
 * Text form of a descriptor, shared by stream output and GoogleTest printing.
 */
#include "Updates/ManualUpdateDescriptor.hpp"

#include <ostream>

namespace nz {

std::string ManualUpdateDescriptor::description() const {
    return "ManualUpdateDescriptor(productId: " + productId + ", channel: " + channel + ", version: " + version +
           ", build: " + std::to_string(build) + ")";
}

std::ostream& operator<<(std::ostream& stream, const ManualUpdateDescriptor& descriptor) {
    return stream << descriptor.description();
}

// Delegates to operator<<, so test failures print the same product, channel, version and build
// line.
void PrintTo(const ManualUpdateDescriptor& descriptor, std::ostream* stream) { *stream << descriptor; }

}  // namespace nz
