/*
 * Renders a RuntimeStartResult as one line of diagnostic text. Absent optionals show as "nil" and
 * the start time as seconds since the reference date.
 */
#include "Runtime/RuntimeStartResult.hpp"

#include <ostream>

#include "Support/ReferenceDate.hpp"

namespace nz {

std::ostream& operator<<(std::ostream& stream, const RuntimeStartResult& result) {
    // The endpoint is always present in a start result, so it needs no "nil" branch, unlike
    // RuntimeHealth.
    stream << "RuntimeStartResult(endpoint: " << result.endpoint.absoluteString() << ", authorization: ";
    if (result.authorization) stream << *result.authorization;
    else stream << "nil";
    stream << ", previewGatewayPort: ";
    if (result.previewGatewayPort) stream << *result.previewGatewayPort;
    else stream << "nil";
    return stream << ", startedAt: " << secondsSinceReferenceDate(result.startedAt) << ")";
}

void PrintTo(const RuntimeStartResult& result, std::ostream* stream) { *stream << result; }

}  // namespace nz
