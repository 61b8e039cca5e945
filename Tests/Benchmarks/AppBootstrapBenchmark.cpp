// Measures how long the GLib main loop goes without running while the application model
// bootstraps: setup read, preparation and a start of the container road over the stand-in tool
// and the stand-in runtime, then the health check. A 1 ms timer on the loop records the largest
// gap between two of its runs. The goal is a largest gap under 50 ms.
//
//   AppBootstrapBenchmark [bootstraps=5] [runtime delay seconds=0.3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <glib.h>

#include "App/AppModel.hpp"
#include "FakeRuntimePreparer.hpp"
#include "MainLoop.hpp"
#include "StandInProvider.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// The stand-in provider's calls, made as the runtime user that owns its files.
class OwnedProvider final : public nz::RuntimeProvider {
public:
    explicit OwnedProvider(nz::test::StandInProvider& setup) : setup_(setup) {}
    nz::RuntimeHealth health(std::stop_token stop) override {
        return setup_.owner->act([&] { return setup_.provider->health(stop); });
    }
    nz::RuntimeStartResult start(std::stop_token stop) override { return setup_.start(stop); }
    nz::RuntimeStopResult stop(std::stop_token) override { return setup_.stop(); }
    std::shared_ptr<nz::EventStream<nz::RuntimeLogEvent>> logs(std::optional<nz::RuntimeLogCursor> since) override {
        return setup_.provider->logs(since);
    }

private:
    nz::test::StandInProvider& setup_;
};

struct Gaps {
    Clock::time_point last = Clock::now();
    Clock::duration largest{};
};

gboolean tick(gpointer data) {
    auto* gaps = static_cast<Gaps*>(data);
    const auto now = Clock::now();
    gaps->largest = std::max(gaps->largest, now - gaps->last);
    gaps->last = now;
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    const int bootstraps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double delay = argc > 2 ? std::atof(argv[2]) : 0.3;
    std::printf("%d bootstraps over the stand-in container tool; runtime healthy %.3f s after it starts\n", bootstraps,
                delay);

    double worstGap = 0;
    for (int index = 0; index < bootstraps; ++index) {
        nz::test::StandInProvider setup;
        setup.runtimeOptions.healthyAfterSeconds = delay;
        setup.makeProvider();
        auto provider = std::make_shared<OwnedProvider>(setup);
        auto preparer = std::make_shared<nz::test::FakeRuntimePreparer>();
        preparer->onLoad = [&setup] {
            nz::CommercialOnboardingSnapshot snapshot;
            snapshot.workspaceURL = nz::URL::fileURL(setup.workspace.string(), true);
            return snapshot;
        };
        preparer->onPrepare = [provider](std::stop_token) { return std::shared_ptr<nz::RuntimeProvider>(provider); };

        auto collaborators = nz::AppModel::Collaborators::system();
        collaborators.commercialRuntime = preparer;
        collaborators.currentBuild = 1;
        collaborators.currentVersion.emplace("1");
        auto model = nz::AppModel::make({std::nullopt, false, true}, std::move(collaborators));

        Gaps gaps;
        const guint timer = g_timeout_add(1, tick, &gaps);
        const auto began = Clock::now();
        auto task = model->bootstrap();
        const bool ended = task && nz::test::runUntilDone(*task, std::chrono::seconds(60));
        const auto took = Clock::now() - began;
        g_source_remove(timer);

        const bool ready = model->runtimeState()->as<nz::RuntimePresentationState::Ready>() != nullptr;
        std::printf("  bootstrap %d: %s in %7.1f ms, largest loop gap %5.1f ms\n", index + 1,
                    ended && ready ? "ready" : "NOT READY", milliseconds(took), milliseconds(gaps.largest));
        if (const auto* error = model->runtimeState()->as<nz::RuntimePresentationState::Error>()) {
            std::printf("    %s\n", error->failure.message.c_str());
        }
        worstGap = std::max(worstGap, milliseconds(gaps.largest));
        setup.stop();
    }
    nz::joinMainTaskWorkers();
    std::printf("largest main-loop gap %.1f ms: goal under 50 ms %s\n", worstGap, worstGap < 50 ? "met" : "NOT MET");
    return worstGap < 50 ? 0 : 1;
}
