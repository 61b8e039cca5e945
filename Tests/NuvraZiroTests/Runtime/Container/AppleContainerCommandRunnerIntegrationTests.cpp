/*
 * Runs real processes through the runner's default instance to fix what callers can observe. It
 * checks the exit status and both output streams captured as text, invalid UTF-8 replaced, an
 * environment exactly as given, arguments passed without a shell, empty standard input, and launch
 * failures reported as one error case. Most calls go through runBounded, which runs the command on
 * another thread and gives up after 60 seconds. That way a runner that deadlocks on full pipes or
 * waits on a grandchild ends the test run instead of hanging it.
 */
#include "Runtime/Container/AppleContainerCommandRunner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "TemporaryDirectory.hpp"

using nz::AppleContainerCommand;
using nz::AppleContainerCommandResult;
using nz::AppleContainerCommandRunner;
using nz::AppleContainerRuntimeError;
using nz::URL;
using namespace std::chrono_literals;

namespace {

// Wraps a script as /bin/sh -c so tests can use redirection and loops. The environment defaults to
// empty, and the tests below expect the child to see exactly this map.
AppleContainerCommand shell(const std::string& script, std::map<std::string, std::string> environment = {}) {
    return AppleContainerCommand{URL::fileURL("/bin/sh"), {"-c", script}, std::move(environment)};
}

// Runs on another thread so that a runner that blocks fails the test instead of hanging it.
AppleContainerCommandResult runBounded(const AppleContainerCommand& command) {
    // The lambda captures the command by value, so the task does not depend on the caller's
    // reference staying alive.
    auto result = std::async(std::launch::async,
                             [command] { return AppleContainerCommandRunner::foundation().run(command, {}); });
    // std::terminate is used because returning would destroy the std::async future, whose
    // destructor waits for the stuck task. Ending the process is the only way out of that wait.
    if (result.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the command did not finish";
        std::terminate();
    }
    return result.get();
}

}  // namespace

TEST(AppleContainerCommandRunnerIntegrationTests, StatusAndEmptyOutputs) {
    // The three result values are status, standard output and standard error, in that order.
    EXPECT_EQ(runBounded(shell("exit 0")), (AppleContainerCommandResult{0, "", ""}));
    EXPECT_EQ(runBounded(shell("exit 7")), (AppleContainerCommandResult{7, "", ""}));
    EXPECT_EQ(runBounded(shell("printf out; printf err >&2; exit 2")), (AppleContainerCommandResult{2, "out", "err"}));
    // A child ended by a signal reports the signal's number, as the platform does.
    EXPECT_EQ(runBounded(shell("kill -TERM $$")).status, 15);
}

TEST(AppleContainerCommandRunnerIntegrationTests, LargeOutputOnBothStreamsNeverBlocks) {
    // 400 KB on each stream, interleaved in 8 KB pieces: far more than a pipe holds.
    const auto result = runBounded(
        shell("i=0; while [ $i -lt 50 ]; do printf '%8192s' o; printf '%8192s' e >&2; i=$((i+1)); done; exit 4"));
    // Both streams must be read together. If only one were drained, the child would block on the
    // other pipe's full buffer and never reach exit 4. Each piece is 8192 bytes, so 50 pieces give
    // 409600 bytes per stream.
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.standardOutput.size(), 50u * 8192u);
    EXPECT_EQ(result.standardError.size(), 50u * 8192u);
    // The last byte shows the final piece arrived: %8192s pads the letter on the left with spaces,
    // so each piece ends with it.
    EXPECT_EQ(result.standardOutput.back(), 'o');
    EXPECT_EQ(result.standardError.back(), 'e');
}

TEST(AppleContainerCommandRunnerIntegrationTests, InvalidUTF8BecomesReplacementCharacters) {
    // The expected text shows that each invalid run becomes one replacement character (EF BF BD),
    // including the cut-off sequence at the end of standard output, while the valid bytes a and b
    // pass through.
    const auto result = runBounded(shell("printf 'a\\377b\\342\\202'; printf '\\300\\257' >&2; exit 3"));
    EXPECT_EQ(result.status, 3);
    // clang-format off
    EXPECT_EQ(result.standardOutput, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // clang-format on
    EXPECT_EQ(result.standardError, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AppleContainerCommandRunnerIntegrationTests, EnvironmentIsExactlyTheGivenOne) {
    // /usr/bin/env with an empty map prints nothing, so no variable from the test process reaches
    // the child.
    const auto empty = runBounded(AppleContainerCommand{URL::fileURL("/usr/bin/env"), {}, {}});
    EXPECT_EQ(empty, (AppleContainerCommandResult{0, "", ""}));
    const auto given = runBounded(AppleContainerCommand{URL::fileURL("/usr/bin/env"), {}, {{"B", "2"}, {"A", "x y"}}});
    // The expected text lists A before B, the map's sorted order, although B was written first.
    // The value with a space is kept whole.
    EXPECT_EQ(given.standardOutput, "A=x y\nB=2\n");
}

TEST(AppleContainerCommandRunnerIntegrationTests, ArgumentsPassAsTheyAreAndInputIsEmpty) {
    const auto printed =
        runBounded(AppleContainerCommand{URL::fileURL("/usr/bin/printf"), {"%s|", "a b", "$HOME", "*", "", "'q'"}, {}});
    // printf repeats its format for each argument, so every argument ends with |. $HOME, * and 'q'
    // come back literally and the empty argument gives an empty field, which shows that no shell
    // expands them.
    EXPECT_EQ(printed.standardOutput, "a b|$HOME|*||'q'|");
    // Standard input is the null device, so a reader sees its end at once.
    EXPECT_EQ(runBounded(AppleContainerCommand{URL::fileURL("/bin/cat"), {}, {}}),
              (AppleContainerCommandResult{0, "", ""}));
}

TEST(AppleContainerCommandRunnerIntegrationTests, UnstartableExecutablesThrowCommandLaunchFailed) {
    nz::test::TemporaryDirectory directory;
    // A file holding only a shebang, left without execute permission. It joins a missing path, a
    // directory and a non-file URL as four targets that cannot start.
    const auto notExecutable = directory / "container";
    { std::ofstream(notExecutable) << "#!/bin/sh\n"; }
    const std::vector<URL> executables{URL::fileURL((directory / "missing").string()),
                                       URL::fileURL(notExecutable.string()), URL::fileURL(directory.path().string()),
                                       *URL::parse("https://example.invalid/container")};
    for (const auto& executable : executables) {
        try {
            AppleContainerCommandRunner::foundation().run(AppleContainerCommand{executable, {}, {}}, {});
            // Reaching this line means run returned instead of throwing, which is a failure for
            // every target.
            ADD_FAILURE() << executable.absoluteString() << " returned a result";
        } catch (const AppleContainerRuntimeError& error) {
            EXPECT_EQ(error.errorCase(), AppleContainerRuntimeError::Case::commandLaunchFailed);
            // The message prefix is fixed, and text() must carry a non-empty reason.
            EXPECT_TRUE(error.description().starts_with("Apple container command could not be launched: "))
                << error.description();
            EXPECT_FALSE(error.text().empty());
        }
    }
}

TEST(AppleContainerCommandRunnerIntegrationTests, CancellingTheCallerDoesNotEndTheCommand) {
    std::promise<AppleContainerCommandResult> finished;
    auto result = finished.get_future();
    // The stop_token parameter is ignored, so request_stop on the jthread does not reach run. The
    // test shows the command still completes with its full output.
    std::jthread caller([&finished](std::stop_token) {
        finished.set_value(AppleContainerCommandRunner::foundation().run(shell("sleep 0.3; echo done"), {}));
    });
    std::this_thread::sleep_for(50ms);
    caller.request_stop();
    // The 50 ms pause means the stop request arrives while the 0.3 s sleep is still running. The
    // 30-second bound keeps a stuck run from hanging the test.
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), (AppleContainerCommandResult{0, "done\n", ""}));
}

TEST(AppleContainerCommandRunnerIntegrationTests, DetachedGrandchildrenDoNotHoldTheCaller) {
    // A background process keeps both pipes open; the run still ends with its shell.
    const auto started = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipes, so a runner waiting for end-of-file on them
    // would take about five seconds. The 3 s bound shows the run returns when the shell exits.
    const auto result = runBounded(shell("sleep 5 & echo started"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(result, (AppleContainerCommandResult{0, "started\n", ""}));
}
