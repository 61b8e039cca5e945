/*
 * tooLarge gets its own message; every other value reads as invalid text.
 */
#include "Updates/StrictBase64URLError.hpp"

namespace nz {

std::string StrictBase64URLError::description() const {
    return case_ == Case::tooLarge ? "base64url data too large" : "invalid base64url text";
}

}  // namespace nz
