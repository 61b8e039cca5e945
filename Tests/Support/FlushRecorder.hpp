#pragma once

#include <filesystem>

namespace nz::test {

// Every fsync of a test program that uses these passes through a recorder, so tests can see
// which files and directories were flushed. The call itself goes on to the C library.

// The entry at the path (not followed) was flushed since the last forgetFlushes().
bool wasFlushed(const std::filesystem::path& path);
void forgetFlushes();

}  // namespace nz::test
