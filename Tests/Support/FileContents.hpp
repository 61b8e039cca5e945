#pragma once

#include <filesystem>
#include <string>

namespace nz::test {

// Every byte of the file; empty when it cannot be read.
std::string fileContents(const std::filesystem::path& path);

}  // namespace nz::test
