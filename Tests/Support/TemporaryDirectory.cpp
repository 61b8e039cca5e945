/*
 * Creates a uniquely named directory for a test and deletes it with its contents on destruction.
 * Before deleting, it grants the owner full access to every directory so that removal can reach
 * inside.
 */
#include "TemporaryDirectory.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace nz::test {

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // Tests may leave read-only or mode-000 directories behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinks are passed over so that a link's target keeps its mode.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    // Errors go to ignored, so none of these filesystem calls throws out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace nz::test
