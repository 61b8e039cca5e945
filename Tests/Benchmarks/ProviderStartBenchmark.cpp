// Measures what the container runtime provider adds to a start, over the stand-in tool and the
// stand-in runtime: the wall time of start() minus the runtime's own delay before it answers
// healthy, and the number of tool invocations per start. The goal is an overhead of at most one
// health poll interval plus 50 ms.
//
// The runtime's delay is spread over one poll interval from start to start, since a real
// runtime's readiness does not line up with the poll grid. The overhead is split into the time
// the tool's invocations took, the provider's own work before the run, and the wait after the
// run beyond the runtime's delay (its start-up plus the poll grid).
//
//   ProviderStartBenchmark [starts=20] [runtime delay seconds=0.5] [poll interval seconds=0.25]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "StandInProvider.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Times every invocation and remembers when the last "run" returned.
struct InvocationClock {
    std::mutex mutex;
    double toolMilliseconds = 0;
    std::size_t invocations = 0;
    Clock::time_point runReturned{};

    void reset() {
        std::lock_guard lock(mutex);
        toolMilliseconds = 0;
        invocations = 0;
        runReturned = {};
    }
};

struct Sample {
    double overhead = 0;      // wall time minus the runtime's delay
    double tool = 0;          // the tool's invocations, "run" included
    double ownBeforeRun = 0;  // the provider's own work up to the run
    double waitBeyondDelay = 0;
    std::size_t invocations = 0;
};

struct Summary {
    double minimum, median, maximum;
};

Summary summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

template <typename Field>
void printRow(const char* label, const std::vector<Sample>& samples, Field field) {
    std::vector<double> values;
    for (const auto& sample : samples) values.push_back(field(sample));
    const auto summary = summarize(values);
    std::printf("  %-34s min %7.1f  median %7.1f  max %7.1f ms\n", label, summary.minimum, summary.median,
                summary.maximum);
}

// Whether every start met the goal.
bool report(const char* what, const std::vector<Sample>& samples, double goal, bool launched) {
    std::size_t fewest = samples.front().invocations;
    std::size_t most = fewest;
    for (const auto& sample : samples) {
        fewest = std::min(fewest, sample.invocations);
        most = std::max(most, sample.invocations);
    }
    std::printf("%s: %zu..%zu tool invocations per start\n", what, fewest, most);
    printRow("overhead (wall time - runtime delay)", samples, [](const Sample& sample) { return sample.overhead; });
    printRow("  tool invocations", samples, [](const Sample& sample) { return sample.tool; });
    if (launched) {
        printRow("  provider's own work before run", samples, [](const Sample& sample) { return sample.ownBeforeRun; });
        printRow("  wait after run beyond the delay", samples,
                 [](const Sample& sample) { return sample.waitBeyondDelay; });
    }
    std::vector<double> overheads;
    for (const auto& sample : samples) overheads.push_back(sample.overhead);
    const auto summary = summarize(overheads);
    std::printf("  goal %.0f ms: median %s, worst %s: %s\n", goal, summary.median <= goal ? "within" : "OVER",
                summary.maximum <= goal ? "within" : "OVER", summary.maximum <= goal ? "met" : "NOT MET");
    return summary.maximum <= goal;
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const double baseDelay = argc > 2 ? std::atof(argv[2]) : 0.5;
    const double pollInterval = argc > 3 ? std::atof(argv[3]) : 0.25;
    const double goal = pollInterval * 1000 + 50;
    std::printf(
        "%d starts; runtime healthy %.3f s (+ up to one poll interval) after it starts; "
        "health poll interval %.3f s\n",
        starts, baseDelay, pollInterval);

    auto clock = std::make_shared<InvocationClock>();
    const auto system = nz::AppleContainerCommandRunner::foundation();
    const nz::AppleContainerCommandRunner timed{
        [clock, system](const nz::AppleContainerCommand& command, std::stop_token stop) {
            const auto began = Clock::now();
            auto result = system.run(command, stop);
            const auto ended = Clock::now();
            std::lock_guard lock(clock->mutex);
            clock->toolMilliseconds += milliseconds(ended - began);
            ++clock->invocations;
            if (!command.arguments.empty() && command.arguments.front() == "run") clock->runReturned = ended;
            return result;
        }};

    std::vector<Sample> launches;
    std::vector<Sample> reuses;
    for (int index = 0; index < starts; ++index) {
        const double delay = baseDelay + pollInterval * (index % 10) / 10.0;
        nz::test::StandInProvider setup;
        setup.commandRunner = timed;
        setup.configuration.startupTimeout = 60;
        setup.configuration.healthPollInterval = pollInterval;
        setup.configuration.exitCheckInterval = 2;
        setup.configuration.shutdownTimeout = 10;
        setup.runtimeOptions.healthyAfterSeconds = delay;
        setup.makeProvider();

        clock->reset();
        auto began = Clock::now();
        setup.start();
        const auto ended = Clock::now();
        {
            std::lock_guard lock(clock->mutex);
            Sample sample;
            sample.overhead = milliseconds(ended - began) - delay * 1000;
            sample.tool = clock->toolMilliseconds;
            sample.invocations = clock->invocations;
            const double beforeRun = milliseconds(clock->runReturned - began);
            const double afterRun = milliseconds(ended - clock->runReturned);
            // Every invocation but "run" ends before it; "run" ends where this span ends.
            sample.ownBeforeRun = beforeRun - clock->toolMilliseconds;
            sample.waitBeyondDelay = afterRun - delay * 1000;
            launches.push_back(sample);
        }

        clock->reset();
        began = Clock::now();
        setup.start();
        {
            std::lock_guard lock(clock->mutex);
            Sample sample;
            sample.overhead = milliseconds(Clock::now() - began);
            sample.tool = clock->toolMilliseconds;
            sample.invocations = clock->invocations;
            reuses.push_back(sample);
        }
        setup.stop();
    }
    const bool launchesMet = report("new container", launches, goal, true);
    const bool reusesMet = report("reuse of the healthy container (no runtime delay)", reuses, goal, false);
    return launchesMet && reusesMet ? 0 : 1;
}
