/*
 * Backs ScriptedFileManager with a map from absolute path to entry, guarded by one mutex that
 * every member and every lambda handed out takes before it touches the map. fileManager() wraps
 * the members in a FileManager whose lambdas capture this, which is why the object must outlive
 * what it hands out. Prefix matching through isAtOrBelow lets remove and move carry whole
 * subtrees, while createDirectory fills in each missing parent so that directories form a tree.
 */
#include "ScriptedFileManager.hpp"

#include <cerrno>

namespace nz::test {

namespace {

// True when path equals root or lies below it; the separator check keeps a sibling such as /ab
// from matching root /a, which starts_with alone would accept, while /a/b passes because path[2]
// is a slash.
bool isAtOrBelow(const std::string& path, const std::string& root) {
    return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

FileManager ScriptedFileManager::fileManager() {
    return FileManager{
        .fileExists = [this](const std::string& path) { return exists(path); },
        .isExecutableFile =
            [this](const std::string& path) {
                // entry() takes no lock itself, so each caller holds mutex_ across both the lookup
                // and the read of the entry it finds.
                std::lock_guard lock(mutex_);
                const auto* found = entry(path);
                // Only a non-directory counts here, because on a directory the executable flag
                // means searchable.
                return found && !found->directory && found->executable;
            },
        .hasExecutePermission =
            [this](const std::string& path) {
                std::lock_guard lock(mutex_);
                const auto* found = entry(path);
                // Unlike isExecutableFile, a directory qualifies here, and every scripted
                // directory is created executable.
                return found && found->executable;
            },
        .createDirectory = [this](const std::string& path) { createDirectory(path); },
        .createDirectoryWithMode = [this](const std::string& path, std::optional<unsigned>) { createDirectory(path); },
        .removeItem = [this](const std::string& path) { remove(path); },
        .removeFile = [this](const std::string& path) { return removeFile(path); },
        .moveItemWithoutReplacing = [this](const std::string& from, const std::string& to) { return move(from, to); },
        .realUserID = realUserID_,
    };
}

void ScriptedFileManager::addFile(const std::string& path, bool executable) {
    std::lock_guard lock(mutex_);
    // Replaces any entry already at path, even a directory, and adds no parents.
    entries_[path] = Entry{.directory = false, .executable = executable};
}

void ScriptedFileManager::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Erases the path and everything below it; a path absent from the map leaves the map
    // unchanged.
    std::erase_if(entries_, [&](const auto& item) { return isAtOrBelow(item.first, path); });
}

int ScriptedFileManager::removeFile(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    // Errno values stand for failure and 0 for success.
    if (found == entries_.end()) return ENOENT;
    if (found->second.directory) return EISDIR;
    entries_.erase(found);
    return 0;
}

bool ScriptedFileManager::exists(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return entry(path) != nullptr;
}

const ScriptedFileManager::Entry* ScriptedFileManager::entry(const std::string& path) const {
    const auto found = entries_.find(path);
    return found == entries_.end() ? nullptr : &found->second;
}

void ScriptedFileManager::createDirectory(const std::string& path) {
    std::lock_guard lock(mutex_);
    // The search starts at index 1 to skip the leading slash, so for /a/b/c the prefixes /a and
    // /a/b are added before /a/b/c; try_emplace leaves any existing entry, even a file, as it is.
    for (auto slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        entries_.try_emplace(path.substr(0, slash), Entry{.directory = true, .executable = true});
    }
    entries_.try_emplace(path, Entry{.directory = true, .executable = true});
}

int ScriptedFileManager::move(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    if (!entry(from)) return ENOENT;
    if (entry(to)) return EEXIST;
    std::map<std::string, Entry> moved;
    std::erase_if(entries_, [&](const auto& item) {
        if (!isAtOrBelow(item.first, from)) return false;
        // Rebases each key onto the destination: with from /a and to /x, the entry /a/b becomes
        // /x/b.
        moved.emplace(to + item.first.substr(from.size()), item.second);
        return true;
    });
    // Rebased entries are gathered in a separate map and merged only after the filter has
    // finished, so erase_if never visits them.
    entries_.merge(moved);
    return 0;
}

}  // namespace nz::test
