#include "Support/Subprocess.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Eventually.hpp"
#include "Support/FileDescriptor.hpp"
#include "TemporaryDirectory.hpp"
#include "TestPaths.hpp"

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
    auto process =
        Subprocess::launch(shell("sleep 5 & printf 'last words'; printf 'diagnosis' >&2"), collector.handler());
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

    // This process ignores SIGPIPE and blocks SIGUSR1 on this thread; the child inherits
    // neither, so `yes` ends silently and the blocked mask is empty.
    Subprocess::ignoreBrokenPipeSignal();
    sigset_t blocked, previous;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const auto pipeline = Subprocess::run(shell("yes | head -c 3"));
    Subprocess::Options maskOptions;
    maskOptions.executablePath = "/bin/grep";
    maskOptions.arguments = {"SigBlk", "/proc/self/status"};
    const auto mask = Subprocess::run(maskOptions);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(pipeline.standardOutput, "y\ny");
    EXPECT_EQ(pipeline.standardError, "");
    EXPECT_EQ(mask.standardOutput, "SigBlk:\t0000000000000000\n");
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

// The parent-death signal follows the thread that forked, not the process: a child launched
// from a worker thread must outlive that thread.
TEST(SubprocessIntegrationTests, AChildEndedWithItsParentOutlivesTheThreadThatLaunchedIt) {
    Collector collector;
    std::shared_ptr<Subprocess> process;
    pid_t launcher = 0;
    std::thread([&] {
        launcher = ::gettid();
        auto options = shell("exec cat");
        options.standardInput = Subprocess::StandardInput::pipe;
        process = Subprocess::launch(options, collector.handler());
    }).join();
    ASSERT_TRUE(process);
    // A thread leaves /proc only after its children have been sent their parent-death signals.
    const auto task = "/proc/self/task/" + std::to_string(launcher);
    EXPECT_TRUE(nz::test::eventually([&] { return !std::filesystem::exists(task); }));
    process->writeStandardInput("alive\n");
    EXPECT_TRUE(nz::test::eventually([&] {
        std::lock_guard lock(collector.mutex);
        return collector.output == "alive\n";
    }));
    EXPECT_TRUE(process->isRunning());
    process->closeStandardInput();
    EXPECT_EQ(process->waitUntilExit(10s), (Subprocess::Termination{Subprocess::Termination::Reason::exit, 0}));
}

// Every child, launched or run by a blocking call on a worker thread, ends with a killed parent.
TEST(SubprocessIntegrationTests, AKilledParentTakesItsChildDown) {
    const nz::test::TemporaryDirectory directory;
    const auto pidFile = directory / "sleeper.pid";
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "run" : "launch");
        Collector collector;
        Subprocess::Options options;
        options.executablePath = (nz::test::testHelperDirectory() / "subprocess-parent").string();
        if (running) options.arguments = {"run", pidFile.string()};
        auto parent = Subprocess::launch(options, collector.handler());
        pid_t child = 0;
        ASSERT_TRUE(nz::test::eventually([&] {
            std::string text;
            if (running) {
                std::ifstream file(pidFile);
                std::getline(file, text);
            } else {
                std::lock_guard lock(collector.mutex);
                if (collector.output.ends_with("\n")) text = collector.output;
            }
            if (text.empty()) return false;
            child = std::stoi(text);
            return true;
        }));
        nz::FileDescriptor childExit(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        ASSERT_TRUE(childExit) << "the child is gone before its parent";
        pollfd alive{childExit.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&alive, 1, 0), 0) << "the child ended by itself";

        ASSERT_TRUE(parent->sendSignal(SIGKILL));
        pollfd ended{childExit.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "the child outlived its killed parent";
        parent->waitUntilExit();
        if (::poll(&ended, 1, 0) == 0) ::syscall(SYS_pidfd_send_signal, childExit.get(), SIGKILL, nullptr, 0);
    }
}
