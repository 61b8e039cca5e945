#include "UI/ContentRuleFolder.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/FileManager.hpp"
#include "Platform/StandardDirectories.hpp"
#include "Storage/AppDirectories.hpp"

namespace nz {

namespace {

// mkdtemp's six characters after the prefix.
bool hasOurName(std::string_view name) {
    const std::string_view prefix = ContentRuleFolder::namePrefix;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The folder itself, never a link to one.
FileDescriptor openFolder(const std::filesystem::path& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool lock(const FileDescriptor& folder) { return ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0; }

}  // namespace

std::optional<ContentRuleFolder> ContentRuleFolder::make(const std::filesystem::path& parent) {
    if (parent.empty()) return std::nullopt;
    try {
        FileManager::system().createDirectoryWithMode(parent.string(), 0700);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string path = (parent / (std::string(namePrefix) + "XXXXXX")).string();
    if (!::mkdtemp(path.data())) return std::nullopt;
    auto folder = openFolder(path);
    struct stat status {};
    // A start sweeping at this very moment may have taken the new folder for a stale one.
    if (!folder || !lock(folder) || ::fstat(folder.get(), &status) != 0 || status.st_nlink == 0) {
        ::rmdir(path.c_str());
        return std::nullopt;
    }
    return ContentRuleFolder(path, std::move(folder));
}

void ContentRuleFolder::removeStale(const std::filesystem::path& parent) {
    if (parent.empty()) return;
    const FileManager fileManager = FileManager::system();
    std::error_code error;
    for (std::filesystem::directory_iterator entries(parent, error), end; !error && entries != end;
         entries.increment(error)) {
        const auto& path = entries->path();
        if (!hasOurName(path.filename().string())) continue;
        const auto folder = openFolder(path);
        struct stat status {};
        if (!folder || ::fstat(folder.get(), &status) != 0) continue;
        if (!S_ISDIR(status.st_mode) || status.st_uid != fileManager.realUserID) continue;
        // A running instance holds its folder's lock until the folder is gone.
        if (!lock(folder)) continue;
        fileManager.removeItem(path.string());
    }
}

std::filesystem::path ContentRuleFolder::systemParent() {
    const auto standard = StandardDirectories::system();
    const auto support = standard.applicationSupportDirectory();
    const auto caches = standard.cachesDirectory();
    if (!support || !caches) return {};
    return AppDirectories::rooted(*support, *caches).webCacheDirectory().path();
}

ContentRuleFolder::~ContentRuleFolder() {
    if (lock_) FileManager::system().removeItem(path_.string());
}

}  // namespace nz
