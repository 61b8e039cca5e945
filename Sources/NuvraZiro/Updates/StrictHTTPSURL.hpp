#pragma once

#include <optional>
#include <string_view>

#include "Support/URL.hpp"

namespace nz {

// The strict https address check of the update trust resource and the signed update claims:
// 1 to 2,048 bytes of printable ASCII without a backslash, scheme exactly "https", a non-empty
// host, no user information and no fragment, and written exactly as the parser would write it
// back (an address the parser would normalise is refused). Port, path and query are free.
std::optional<URL> validHTTPSURL(std::string_view text);

}  // namespace nz
