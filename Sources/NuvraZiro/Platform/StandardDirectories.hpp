#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Support/URL.hpp"

namespace nz {

// The user's Application Support and Caches folders, the XDG way: $XDG_DATA_HOME (else
// ~/.local/share) and $XDG_CACHE_HOME (else ~/.cache). A relative or empty XDG value is ignored,
// as the XDG base directory rules say; home is $HOME, else the password database's entry.
class StandardDirectories {
public:
    using Environment = std::function<std::optional<std::string>(const std::string& name)>;
    using PasswordHome = std::function<std::optional<std::string>()>;

    StandardDirectories(Environment environment, PasswordHome passwordHome);
    // The process environment and the real user's password entry.
    static StandardDirectories system();

    // Directory URLs (ending in "/"); nothing when no absolute location can be found.
    std::optional<URL> applicationSupportDirectory() const;
    std::optional<URL> cachesDirectory() const;

private:
    std::optional<URL> resolve(const std::string& variable, const std::string& homeRelative) const;

    Environment environment_;
    PasswordHome passwordHome_;
};

}  // namespace nz
