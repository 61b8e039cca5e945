#pragma once

#include "Runtime/OneTimeBootstrapFiles.hpp"
#include "Runtime/RuntimeFilesystemError.hpp"

namespace nz {

// This road's names for the shared file-system failure and for the two one-time files of one
// start.
using AppleContainerRuntimeFilesystemError = RuntimeFilesystemError;
using AppleContainerBootstrapMaterial = OneTimeBootstrapFiles;

}  // namespace nz
