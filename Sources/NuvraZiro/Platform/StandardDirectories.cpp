/*
 * Resolves the per-user data and cache folders from an injected environment lookup and an injected
 * password-database lookup, so tests can supply both. resolve tries the XDG variable first, then
 * HOME, then the password entry, and uses a candidate only when it is absolute. It yields nothing
 * when none is.
 */
#include "Platform/StandardDirectories.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace nz {

namespace {

bool isAbsolutePath(const std::optional<std::string>& path) { return path && !path->empty() && path->front() == '/'; }

URL directoryURL(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return URL::fileURL(path, true);
}

}  // namespace

StandardDirectories::StandardDirectories(Environment environment, PasswordHome passwordHome)
    : environment_(std::move(environment)), passwordHome_(std::move(passwordHome)) {}

StandardDirectories StandardDirectories::system() {
    return StandardDirectories(
        [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (!value) return std::nullopt;
            return std::string(value);
        },
        []() -> std::optional<std::string> {
            // sysconf returns -1 when the limit is indeterminate; the buffer is then 16384 bytes.
            long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
            std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
            passwd entry{};
            passwd* result = nullptr;
            // getpwuid_r returns 0 with a null result when there is no entry, so both failure
            // forms are checked, along with a null home field.
            if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result ||
                !result->pw_dir)
                return std::nullopt;
            return std::string(result->pw_dir);
        });
}

std::optional<URL> StandardDirectories::applicationSupportDirectory() const {
    return resolve("XDG_DATA_HOME", ".local/share");
}

std::optional<URL> StandardDirectories::cachesDirectory() const { return resolve("XDG_CACHE_HOME", ".cache"); }

std::optional<URL> StandardDirectories::resolve(const std::string& variable, const std::string& homeRelative) const {
    // For example, XDG_CACHE_HOME="/tmp/c/" gives "/tmp/c", while "cache" falls through to the
    // home-based path.
    if (auto value = environment_(variable); isAbsolutePath(value)) return directoryURL(*value);
    auto home = environment_("HOME");
    // A relative or empty HOME is passed over in favour of the password entry.
    if (!isAbsolutePath(home)) home = passwordHome_();
    if (!isAbsolutePath(home)) return std::nullopt;
    std::string base = *home;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return directoryURL(base + "/" + homeRelative);
}

}  // namespace nz
