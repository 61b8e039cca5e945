#pragma once

#include <filesystem>

namespace nz::test {

// Where the build put things, fixed at configure time.
inline std::filesystem::path sourceDirectory() { return NZ_SOURCE_DIR; }
inline std::filesystem::path binaryDirectory() { return NZ_BINARY_DIR; }
inline std::filesystem::path bundleResourcesDirectory() { return NZ_SHARE_DIR; }
inline std::filesystem::path standInDirectory() { return NZ_STANDIN_DIR; }
// Small programs that drive the application's own code from a process of their own.
inline std::filesystem::path testHelperDirectory() { return NZ_TEST_HELPER_DIR; }
// The embedded road's materials that scripts/guest/make-embedded-materials builds before the tests.
inline std::filesystem::path embeddedMaterialsDirectory() { return NZ_EMBEDDED_MATERIALS_DIR; }

}  // namespace nz::test
