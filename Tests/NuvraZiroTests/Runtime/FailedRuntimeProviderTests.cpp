#include "Runtime/FailedRuntimeProvider.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "Runtime/ManagedRuntimeError.hpp"
#include "ThrownError.hpp"

namespace {

using nz::ManagedRuntimeError;
using nz::test::thrownError;

TEST(FailedRuntimeProviderTests, HealthAndStartFailWithTheStoredErrorWhileStopSucceeds) {
    const auto stored = ManagedRuntimeError::invalidConfiguration("workspace must be a file URL");
    nz::FailedRuntimeProvider provider(std::make_exception_ptr(stored));
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider.health({}); }), stored);
        EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { provider.start({}); }), stored);
    }
    const auto before = std::chrono::system_clock::now();
    const auto stopped = provider.stop({});
    EXPECT_GE(stopped.stoppedAt, before);
    EXPECT_LE(stopped.stoppedAt, std::chrono::system_clock::now());
}

TEST(FailedRuntimeProviderTests, LogsEndAtOnceWithTheStoredErrorWhateverTheCursor) {
    const auto stored = ManagedRuntimeError::helperMissing("/missing");
    nz::FailedRuntimeProvider provider(std::make_exception_ptr(stored));
    for (const auto& cursor : {std::optional<nz::RuntimeLogCursor>(), std::optional(nz::RuntimeLogCursor{"7"})}) {
        const auto stream = provider.logs(cursor);
        EXPECT_TRUE(stream->ended());
        EXPECT_EQ(thrownError<ManagedRuntimeError>([&] { stream->next(); }), stored);
        EXPECT_EQ(stream->next(), std::nullopt);
    }
}

}  // namespace
