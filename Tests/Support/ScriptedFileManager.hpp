#pragma once

#include <map>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "Platform/FileManager.hpp"

namespace nz::test {

// A file system in memory, beside FileManager::system(): a file exists, or may be executed,
// because the test says so. Creating a directory adds it and its missing parents, removing an
// item takes everything below it away too (removing a file refuses a directory), and a move
// carries what lies below. Paths are absolute, without a trailing slash, and compared as given.
// Must outlive the FileManager it hands out; safe to use from several threads.
class ScriptedFileManager {
public:
    explicit ScriptedFileManager(uid_t realUserID = 501) : realUserID_(realUserID) {}

    // The file manager over this script.
    FileManager fileManager();

    void addFile(const std::string& path, bool executable);
    void remove(const std::string& path);
    bool exists(const std::string& path) const;

private:
    struct Entry {
        bool directory = false;
        bool executable = false;  // a directory is searchable
    };

    const Entry* entry(const std::string& path) const;
    void createDirectory(const std::string& path);
    int removeFile(const std::string& path);
    int move(const std::string& from, const std::string& to);

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    uid_t realUserID_;
};

}  // namespace nz::test
