/*
 * Reads a whole file in binary mode by streaming its buffer into a string stream.
 */
#include "FileContents.hpp"

#include <fstream>
#include <sstream>

namespace nz::test {

std::string fileContents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}  // namespace nz::test
