/*
 * Renders a RuntimeHealth as one line of diagnostic text. Fields appear in declaration order, an
 * absent optional shows as "nil", and the check time shows as seconds since the reference date.
 */
#include "Runtime/RuntimeHealth.hpp"

#include <ostream>

#include "Support/ReferenceDate.hpp"

namespace nz {

std::ostream& operator<<(std::ostream& stream, const RuntimeHealth& health) {
    stream << "RuntimeHealth(phase: " << health.phase << ", endpoint: ";
    if (health.endpoint) stream << health.endpoint->absoluteString();
    else stream << "nil";
    stream << ", authorization: ";
    if (health.authorization) stream << *health.authorization;
    else stream << "nil";
    stream << ", previewGatewayPort: ";
    if (health.previewGatewayPort) stream << *health.previewGatewayPort;
    else stream << "nil";
    return stream << ", checkedAt: " << secondsSinceReferenceDate(health.checkedAt) << ")";
}

// The googletest hook that prints a value in assertion failures, routed through the same text as
// operator<<.
void PrintTo(const RuntimeHealth& health, std::ostream* stream) { *stream << health; }

}  // namespace nz
