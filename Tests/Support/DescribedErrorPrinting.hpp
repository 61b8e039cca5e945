#pragma once

#include <concepts>
#include <ostream>

#include "Support/DescribedError.hpp"

namespace nz {

// GoogleTest prints typed errors by their description instead of their bytes.
template <typename Error>
requires std::derived_from<Error, DescribedError>
void PrintTo(const Error& error, std::ostream* stream) { *stream << error.description(); }

}  // namespace nz
