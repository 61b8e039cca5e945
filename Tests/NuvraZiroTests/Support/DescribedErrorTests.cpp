/*
 * Checks that the what() text of a described error stays stable. Many threads reading one shared
 * exception get the same pointer and the description's text. Copies and assignments carry the text
 * for their own fields, not text left over from the source.
 */
#include "Support/DescribedError.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "Runtime/ManagedRuntimeError.hpp"

namespace {

using nz::ManagedRuntimeError;

// A shared exception (shared_future, a provider that keeps its failure) is read by several
// threads at once; the thread sanitizer build catches any write behind what().
TEST(DescribedErrorTests, ThreadsReadingOneErrorShareOneText) {
    const auto shared = std::make_exception_ptr(
        ManagedRuntimeError::invalidConfiguration("workspace must be a file URL, not a remote address"));
    constexpr int threadCount = 8;
    // The latch releases all eight threads together so that their what() calls overlap.
    std::latch start(threadCount);
    std::vector<const char*> texts(threadCount);
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        threads.emplace_back([&, index] {
            start.arrive_and_wait();
            try {
                std::rethrow_exception(shared);
            } catch (const std::exception& error) {
                for (int round = 0; round < 100; ++round) texts[index] = error.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    try {
        std::rethrow_exception(shared);
    } catch (const ManagedRuntimeError& error) {
        for (const char* text : texts) {
            // The check is for the same pointer, not only the same text, so what() hands out one
            // stored buffer rather than building a new one on each call.
            EXPECT_EQ(text, texts.front());
            EXPECT_EQ(std::string(text), error.description());
        }
    }
}

TEST(DescribedErrorTests, CopiesAndAssignmentsDescribeTheirOwnFields) {
    auto first = ManagedRuntimeError::helperMissing("/first");
    const auto second = ManagedRuntimeError::helperMissing("/second");
    const std::string firstText = first.what();
    const auto copy = first;
    EXPECT_EQ(std::string(copy.what()), firstText);

    // After the assignment first must describe second's path, while copy, taken earlier, keeps the
    // first text.
    first = second;
    EXPECT_EQ(std::string(first.what()), second.description());
    EXPECT_NE(std::string(first.what()), firstText);
    EXPECT_EQ(std::string(copy.what()), firstText);
}

}  // namespace
