// Correct standard-library code that ThreadSanitizer reports as a data race unless
// ThreadSanitizerExceptionRelease.cpp is linked in: threads rethrow one shared failure, the
// future is gone once they are in their handlers, so the last handler to end destroys the
// exception. scripts/support/test-extras builds it both ways before the sanitized suites run.
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Failure : std::exception {
    std::string text = std::string(64, 'x');
    const char* what() const noexcept override { return text.c_str(); }
};

}  // namespace

int main() {
    auto promise = std::make_unique<std::promise<void>>();
    auto shared = std::make_unique<std::shared_future<void>>(promise->get_future().share());
    std::atomic<int> waiting = 0;
    auto call = [&](std::shared_future<void> future) {
        try {
            ++waiting;
            future.wait();
            const auto last = std::move(future);  // gone before the handler runs
            last.get();
        } catch (const Failure& failure) {
            const std::string copy = failure.text;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(call, *shared);
    while (waiting < 8) std::this_thread::yield();
    shared.reset();
    promise->set_exception(std::make_exception_ptr(Failure{}));
    promise.reset();
    for (auto& thread : threads) thread.join();
}
