/*
 * Prints a CommercialSetupRequest, to streams and GoogleTest alike, as the fixed redacted text,
 * ignoring every field.
 */
#include "Onboarding/CommercialSetupRequest.hpp"

#include <ostream>

namespace nz {

std::ostream& operator<<(std::ostream& stream, const CommercialSetupRequest&) {
    return stream << CommercialSetupRequest::redactedDescription;
}

void PrintTo(const CommercialSetupRequest& request, std::ostream* stream) { *stream << request; }

}  // namespace nz
