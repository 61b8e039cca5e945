/*
 * Runs real /bin/sh children through the foundation child-process factory and checks what a caller
 * observes: the process identifier, the exit status or terminating signal, and the output
 * delivered to the log handler by level. Each test builds a configuration with shell, starts the
 * child with optional input and an Output handler, then polls isRunning through waitForExit before
 * reading what was collected.
 */
#include "Runtime/Managed/ManagedChildProcess.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support/Subprocess.hpp"
#include "TemporaryDirectory.hpp"

namespace {

using namespace std::chrono_literals;
using nz::ManagedChildProcess;
using nz::RuntimeLogLevel;

// The environment holds only ONLY=this, so the $ONLY value the script prints shows that this
// environment, not the test process's own, reached the child.
nz::ManagedRuntimeConfiguration shell(const std::string& script) {
    return nz::ManagedRuntimeConfiguration{
        .helperURL = nz::URL::fileURL("/bin/sh"),
        .arguments = {"-c", script},
        .workingDirectory = std::nullopt,
        .environment = {{"ONLY", "this"}},
        .endpoint = nz::URL::parse("http://127.0.0.1").value(),
        .healthPath = "/health",
        .startupTimeout = 1,
        .shutdownTimeout = 1,
        .healthPollInterval = 1,
        .maximumLogBytes = 1,
    };
}

// Appends each chunk to info or error by its level and counts the calls; the test takes the same
// mutex before reading these fields.
struct Output {
    std::mutex mutex;
    std::string info;
    std::string error;
    int chunks = 0;

    ManagedChildProcess::LogHandler handler() {
        return [this](RuntimeLogLevel level, std::string_view chunk) {
            std::lock_guard lock(mutex);
            ++chunks;
            (level == RuntimeLogLevel::info ? info : error).append(chunk);
        };
    }
};

void waitForExit(const ManagedChildProcess& process) {
    // At most 1000 rounds of 10 ms, about ten seconds, before the assertion fails the test.
    for (int round = 0; round < 1000 && process.isRunning(); ++round) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(process.isRunning());
}

TEST(ManagedChildProcessIntegrationTests, InputIsHandedOverThenClosedAndOutputKeepsItsBytesAndLevel) {
    struct Case {
        std::optional<std::string> input;
        std::string expectedInfo;
    };
    const Case cases[] = {
        {std::string("token\n"), "[token\n]\xFF\n"},
        {std::nullopt, "[]\xFF\n"},  // the null device: end of file at once
    };
    for (const auto& testCase : cases) {
        const auto process = nz::ManagedChildProcessFactory::foundation().make(
            shell("printf '['; /bin/cat; printf ']'; printf '\\377\\n'; printf 'env=%s\\n' \"$ONLY\" >&2; exit 4"));
        EXPECT_EQ(process->processIdentifier(), 0);
        Output output;
        process->start(testCase.input, output.handler());
        EXPECT_GT(process->processIdentifier(), 0);
        waitForExit(*process);
        EXPECT_EQ(process->terminationStatus(), 4);
        std::lock_guard lock(output.mutex);
        EXPECT_EQ(output.info, testCase.expectedInfo);
        EXPECT_EQ(output.error, "env=this\n");
    }
}

TEST(ManagedChildProcessIntegrationTests, TerminateSendsSIGTERMAndSilentHelpersReportNothing) {
    // exec replaces the shell, so the signal sent by terminate reaches sleep itself and is then
    // reported as the termination status.
    const auto process = nz::ManagedChildProcessFactory::foundation().make(shell("exec /bin/sleep 30"));
    Output output;
    process->start(std::nullopt, output.handler());
    EXPECT_TRUE(process->isRunning());
    EXPECT_EQ(process->terminationStatus(), 0);
    process->terminate();
    waitForExit(*process);
    EXPECT_EQ(process->terminationStatus(), SIGTERM);
    std::lock_guard lock(output.mutex);
    EXPECT_EQ(output.chunks, 0);
}

TEST(ManagedChildProcessIntegrationTests, WhatCannotBeLaunchedFailsWithoutOutput) {
    nz::test::TemporaryDirectory directory("nz-managed-child");
    // One configuration names a helper that does not exist, the other a working directory that
    // does not exist; start must throw for each before any output is handled.
    auto missing = shell("echo never");
    missing.helperURL = nz::URL::fileURL((directory / "missing").string());
    auto nowhere = shell("echo never");
    nowhere.workingDirectory = nz::URL::fileURL((directory / "missing").string(), true);
    for (const auto& configuration : {missing, nowhere}) {
        const auto process = nz::ManagedChildProcessFactory::foundation().make(configuration);
        Output output;
        EXPECT_THROW(process->start(std::string("token\n"), output.handler()), nz::SubprocessError);
        EXPECT_FALSE(process->isRunning());
        std::lock_guard lock(output.mutex);
        EXPECT_EQ(output.chunks, 0);
    }
}

}  // namespace
