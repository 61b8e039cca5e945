/*
 * Creates, cleans up and locates the locked scratch folders in which content rules are compiled.
 * make first makes the parent owner-only, then lets LockedScratchDirectory make a locked folder
 * with the shared prefix; any exception becomes nothing. make and removeStale do nothing for an
 * empty parent, which systemParent returns when a standard folder is missing.
 */
#include "UI/ContentRuleFolder.hpp"

#include <exception>

#include "Platform/FileManager.hpp"
#include "Platform/StandardDirectories.hpp"
#include "Storage/AppDirectories.hpp"

namespace nz {

std::optional<ContentRuleFolder> ContentRuleFolder::make(const std::filesystem::path& parent) {
    if (parent.empty()) return std::nullopt;
    try {
        FileManager::system().createDirectoryWithMode(parent.string(), 0700);
        auto folder = LockedScratchDirectory::make(parent, namePrefix);
        if (!folder) return std::nullopt;
        return ContentRuleFolder(std::move(*folder));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ContentRuleFolder::removeStale(const std::filesystem::path& parent) {
    if (parent.empty()) return;
    // Only folders of the real user ID are candidates, so other users' folders in the same parent
    // are left alone.
    LockedScratchDirectory::removeStale(parent, namePrefix, FileManager::system().realUserID);
}

std::filesystem::path ContentRuleFolder::systemParent() {
    const auto standard = StandardDirectories::system();
    const auto support = standard.applicationSupportDirectory();
    const auto caches = standard.cachesDirectory();
    if (!support || !caches) return {};
    return AppDirectories::rooted(*support, *caches).webCacheDirectory().path();
}

ContentRuleFolder::~ContentRuleFolder() { folder_.remove(); }

}  // namespace nz
