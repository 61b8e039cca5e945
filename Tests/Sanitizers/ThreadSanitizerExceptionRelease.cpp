// Linked into the test programs of a ThreadSanitizer build only.
//
// An exception shared between threads (a shared_future's error, an exception_ptr rethrown in
// several threads) is destroyed by whichever thread lets go of the last reference. libstdc++
// orders that with an atomic reference count inside its own uninstrumented runtime, so the
// detector takes the destruction in one thread and an earlier read in another for a race
// (ExceptionSharedAcrossThreads.cpp shows it from standard-library code alone). The two calls
// through which compiled code lets go of a reference are wrapped here so that the destruction
// they may run goes unchecked; every other access stays checked.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

template <typename Function>
Function libraryDefinition(const char* name) {
    auto* found = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
    if (found == nullptr) {
        std::fprintf(stderr, "ThreadSanitizerExceptionRelease: %s not found\n", name);
        std::abort();
    }
    return found;
}

constexpr const char* exceptionPtrRelease = "_ZNSt15__exception_ptr13exception_ptr10_M_releaseEv";

}  // namespace

// The end of a catch block drops the handler's reference.
extern "C" void __cxa_end_catch() {
    static const auto release = libraryDefinition<void (*)()>("__cxa_end_catch");
    __tsan_ignore_thread_begin();
    release();
    __tsan_ignore_thread_end();
}

// std::exception_ptr's destructor and assignment drop theirs (std::__exception_ptr::exception_ptr::_M_release).
extern "C" void releaseExceptionPointer(void* self) noexcept
    __asm__("_ZNSt15__exception_ptr13exception_ptr10_M_releaseEv");
extern "C" void releaseExceptionPointer(void* self) noexcept {
    static const auto release = libraryDefinition<void (*)(void*)>(exceptionPtrRelease);
    __tsan_ignore_thread_begin();
    release(self);
    __tsan_ignore_thread_end();
}
