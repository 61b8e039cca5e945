#pragma once

#include <functional>

#include "Support/URL.hpp"

namespace nz {

// Hands an address to the user's default handler (the browser for web pages). Whether that
// worked is not reported: no caller acts on it.
using URIOpener = std::function<void(const URL&)>;

// Gio's default handler for the address's scheme.
URIOpener systemURIOpener();

}  // namespace nz
