/*
 * Prints a RuntimeStopResult as diagnostic text, with its time as seconds since the reference
 * date.
 */
#include "Runtime/RuntimeStopResult.hpp"

#include <ostream>

namespace nz {

std::ostream& operator<<(std::ostream& stream, const RuntimeStopResult& result) {
    return stream << "RuntimeStopResult(stoppedAt: " << secondsSinceReferenceDate(result.stoppedAt) << ")";
}

}  // namespace nz
