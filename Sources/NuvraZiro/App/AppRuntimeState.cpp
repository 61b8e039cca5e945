/*
 * Joins an update notice's title, message and download address into its identity.
 */
#include "AppRuntimeState.hpp"

namespace nz {

std::string UpdateNotice::id() const {
    return title + "|" + message + "|" + (downloadURL ? downloadURL->absoluteString() : std::string("none"));
}

}  // namespace nz
