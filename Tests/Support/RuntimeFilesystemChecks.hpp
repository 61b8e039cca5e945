#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Runtime/RuntimeFilesystemError.hpp"
#include "Support/URL.hpp"
#include "ThrownError.hpp"

namespace nz::test {

// What the tests of the runtime's owner-only directories and one-time files look at.

// The entry itself, not followed.
inline struct ::stat entryStatus(const std::filesystem::path& path) {
    struct ::stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

inline unsigned permissions(const std::filesystem::path& path) { return entryStatus(path).st_mode & 07777; }

inline URL directoryURL(const std::filesystem::path& path) { return URL::fileURL(path.string(), true); }

inline bool refusedAsUnsafe(const std::function<void()>& operation) {
    return thrownError<RuntimeFilesystemError>(operation).has_value();
}

}  // namespace nz::test
