// Linked into the test programs of an AddressSanitizer build only.
//
// The ThreadSanitizer run builds the test files whose tests start threads and runs those tests:
// a test that never starts one cannot race. Which they are is read off the AddressSanitizer
// run, which runs every test: when NZ_THREAD_START_RECORD names a file, a thread started during
// a test appends a line "<source file>\t<suite>.<test>" to it, once per test and process. Every
// thread start still goes to the definition that follows this one, the sanitizer's.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace {

using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

ThreadCreate nextDefinition() {
    auto* found = reinterpret_cast<ThreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (found == nullptr) {
        std::fprintf(stderr, "ThreadStartRecorder: pthread_create not found\n");
        std::abort();
    }
    return found;
}

void recordCurrentTest() {
    static const char* const record = std::getenv("NZ_THREAD_START_RECORD");
    if (record == nullptr || *record == '\0') return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr || test->file() == nullptr) return;
    static std::mutex mutex;
    static std::set<std::string> recorded;
    std::lock_guard lock(mutex);
    const std::string line = std::string(test->file()) + "\t" + test->test_suite_name() + "." + test->name() + "\n";
    if (!recorded.insert(line).second) return;
    const int descriptor = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) return;
    // One short line in one write: lines from tests running side by side never mix.
    [[maybe_unused]] const auto written = ::write(descriptor, line.data(), line.size());
    ::close(descriptor);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    static const auto create = nextDefinition();
    recordCurrentTest();
    return create(thread, attributes, start, argument);
}
