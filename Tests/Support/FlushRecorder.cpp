#include "FlushRecorder.hpp"

#include <mutex>
#include <set>
#include <utility>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

std::mutex flushedMutex;
std::set<std::pair<dev_t, ino_t>> flushedEntries;

}  // namespace

// Linked into a test program together with the functions below, this takes the place of the C
// library's fsync.
extern "C" int fsync(int descriptor) {
    using Function = int (*)(int);
    static const auto next = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "fsync"));
    struct ::stat status {};
    if (::fstat(descriptor, &status) == 0) {
        std::lock_guard lock(flushedMutex);
        flushedEntries.insert({status.st_dev, status.st_ino});
    }
    return next(descriptor);
}

namespace nz::test {

bool wasFlushed(const std::filesystem::path& path) {
    struct ::stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    std::lock_guard lock(flushedMutex);
    return flushedEntries.contains({status.st_dev, status.st_ino});
}

void forgetFlushes() {
    std::lock_guard lock(flushedMutex);
    flushedEntries.clear();
}

}  // namespace nz::test
