#include "Support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TemporaryDirectory.hpp"

using nz::Subprocess;
using nz::SubprocessError;
using namespace std::chrono_literals;

namespace {

Subprocess::Options shell(const std::string& script) {
    Subprocess::Options options;
    options.executablePath = "/bin/sh";
    options.arguments = {"-c", script};
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    return options;
}

// Collects chunks from the reader thread.
struct Collector {
    std::mutex mutex;
    std::string output;
    std::string error;
    int chunks = 0;

    Subprocess::ChunkHandler handler() {
        return [this](Subprocess::Stream stream, std::string_view bytes) {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(bytes.empty());
            ++chunks;
            (stream == Subprocess::Stream::standardOutput ? output : error).append(bytes);
        };
    }
};

}  // namespace

TEST(SubprocessIntegrationTests, StandardInputPipeAndChunks) {
    Collector collector;
    auto options = shell("read line; echo \"got $line\"; cat; echo bye >&2; exit 5");
    options.standardInput = Subprocess::StandardInput::pipe;
    auto process = Subprocess::launch(options, collector.handler());
    EXPECT_GT(process->processIdentifier(), 0);
    process->writeStandardInput("token-value\nrest");
    process->closeStandardInput();
    EXPECT_THROW(process->writeStandardInput("late"), SubprocessError);
    const auto termination = process->waitUntilExit();
    EXPECT_EQ(termination, (Subprocess::Termination{Subprocess::Termination::Reason::exit, 5}));
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(process->termination(), termination);
    std::lock_guard lock(collector.mutex);
    EXPECT_EQ(collector.output, "got token-value\nrest");
    EXPECT_EQ(collector.error, "bye\n");
}

TEST(SubprocessIntegrationTests, TerminateThroughThePidfd) {
    auto process = Subprocess::launch(shell("exec sleep 30"), nullptr);
    EXPECT_EQ(process->waitUntilExit(50ms), std::nullopt);
    EXPECT_TRUE(process->isRunning());
    EXPECT_TRUE(process->terminate());
    const auto termination = process->waitUntilExit(10s);
    ASSERT_TRUE(termination.has_value());
    EXPECT_EQ(*termination, (Subprocess::Termination{Subprocess::Termination::Reason::uncaughtSignal, SIGTERM}));
    // The process is gone and reaped: nothing can be signalled any more.
    EXPECT_FALSE(process->sendSignal(SIGTERM));
}

TEST(SubprocessIntegrationTests, AStopRequestKillsARunningChild) {
    const Subprocess::Termination killed{Subprocess::Termination::Reason::uncaughtSignal, SIGKILL};
    std::stop_source already;
    already.request_stop();
    EXPECT_EQ(Subprocess::run(shell("exec sleep 30"), already.get_token()).termination, killed);

    // Requested while the child runs (a child that would otherwise outlive the test run).
    std::stop_source later;
    std::jthread stopper([&later] {
        std::this_thread::sleep_for(100ms);
        later.request_stop();
    });
    EXPECT_EQ(Subprocess::run(shell("exec sleep 600"), later.get_token()).termination, killed);
}

TEST(SubprocessIntegrationTests, OutputLeftInThePipesIsDeliveredBeforeTheExit) {
    Collector collector;
    // The background sleep inherits both pipes; the last words must still arrive.
    auto process = Subprocess::launch(shell("sleep 5 & printf 'last words'; printf 'diagnosis' >&2"), collector.handler());
    ASSERT_TRUE(process->waitUntilExit(3s).has_value());
    std::lock_guard lock(collector.mutex);
    EXPECT_EQ(collector.output, "last words");
    EXPECT_EQ(collector.error, "diagnosis");
}

TEST(SubprocessIntegrationTests, ChildGetsOnlyItsStandardDescriptorsAndDefaultSignals) {
    // A descriptor of this process without close-on-exec must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const auto listing = Subprocess::run(shell("ls /proc/$$/fd"));
    ::close(leaked);
    EXPECT_EQ(listing.standardOutput, "0\n1\n2\n");

    // This process ignores SIGPIPE; the child must not inherit that, so `yes` ends silently.
    Subprocess::ignoreBrokenPipeSignal();
    const auto pipeline = Subprocess::run(shell("yes | head -c 3"));
    EXPECT_EQ(pipeline.standardOutput, "y\ny");
    EXPECT_EQ(pipeline.standardError, "");
}

TEST(SubprocessIntegrationTests, WorkingDirectoryAndLaunchErrors) {
    nz::test::TemporaryDirectory directory;
    auto options = shell("pwd");
    options.workingDirectory = directory.path().string();
    EXPECT_EQ(Subprocess::run(options).standardOutput, directory.path().string() + "\n");

    options.workingDirectory = (directory / "missing").string();
    EXPECT_THROW(Subprocess::run(options), SubprocessError);

    Subprocess::Options missing;
    missing.executablePath = (directory / "missing").string();
    try {
        Subprocess::launch(missing, nullptr);
        ADD_FAILURE() << "launched a missing executable";
    } catch (const SubprocessError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
        EXPECT_EQ(error.description(), "No such file or directory");
    }
}
