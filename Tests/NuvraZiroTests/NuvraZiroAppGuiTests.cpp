/*
 * Drives the real application shell under GTK with fake collaborators to check window geometry,
 * single-window activation and the check-for-updates action. The fixture's start builds the
 * application with a model factory, registers and activates it, and spins the main loop until the
 * window is mapped. The fake update checker parks in a shared gate until the test opens it. This
 * holds a check in flight so its effect on the action's enabled state and label can be observed.
 * TearDown opens the gate before destroying the app and joining main-task workers.
 */
#include "NuvraZiroApp.hpp"

#include <gtest/gtest.h>

#include "FakeAppModelCollaborators.hpp"
#include "FakeRuntimePreparer.hpp"
#include "FakeUpdateChecker.hpp"
#include "Gate.hpp"
#include "GuiTestSupport.hpp"
#include "Support/MainTask.hpp"
#include "UI/AppShellView.hpp"

namespace {

using nz::AppModel;
using nz::NuvraZiroApp;
using namespace nz::test;

class NuvraZiroAppGuiTests : public ::testing::Test {
protected:
    void SetUp() override { initializeGtk(); }
    // Opening the gate first lets any check parked in gate.wait return, so destroying the app and
    // joining the workers is not left waiting on it. The final spin lets queued main-loop work run
    // before the next test.
    void TearDown() override {
        gate.open();
        app.reset();
        nz::joinMainTaskWorkers();
        spinFor(std::chrono::milliseconds(20));
    }

    NuvraZiroApp& start(bool distributionBuild) {
        // An empty onboarding snapshot is incomplete, which is what makes the window show the
        // commercial-setup view.
        preparer->onLoad = [] { return nz::CommercialOnboardingSnapshot{}; };
        // Every check blocks until the gate opens or its stop token fires, then reports no update.
        checker->onCheck = [this](std::int64_t, std::stop_token stop) {
            gate.wait(stop);
            return std::optional<nz::ManualUpdateDescriptor>();
        };
        ++models;
        app = std::make_unique<NuvraZiroApp>(
            Gtk::Application::create("app.nuvra.ziro.tests", Gio::Application::Flags::NON_UNIQUE), [=, this] {
                return AppModel::make({std::nullopt, distributionBuild, true},
                                      fakeCommercialCollaborators(preparer, checker));
            });
        app->application()->register_application();
        app->application()->activate();
        EXPECT_TRUE(spinUntil([this] { return app->window() && app->window()->get_mapped(); }));
        return *app;
    }

    std::shared_ptr<FakeRuntimePreparer> preparer = std::make_shared<FakeRuntimePreparer>();
    std::shared_ptr<FakeUpdateChecker> checker = std::make_shared<FakeUpdateChecker>();
    Gate gate;
    int models = 0;
    std::unique_ptr<NuvraZiroApp> app;
};

TEST_F(NuvraZiroAppGuiTests, OneWindowOfTheDefaultSizeThatKeepsItsMinimum) {
    auto& shown = start(true);
    auto& window = *shown.window();
    EXPECT_EQ(window.get_title(), "Nuvra Ziro");
    int width = 0, height = 0;
    window.get_default_size(width, height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    EXPECT_TRUE(window.get_show_menubar());
    // The window cannot be made smaller than the content's minimum.
    int minimumWidth = 0, minimumHeight = 0, natural = 0, baseline = 0;
    // A for_size of -1 measures with no constraint in the other direction, giving the floor the
    // window enforces.
    window.measure(Gtk::Orientation::HORIZONTAL, -1, minimumWidth, natural, baseline, baseline);
    window.measure(Gtk::Orientation::VERTICAL, -1, minimumHeight, natural, baseline, baseline);
    EXPECT_GE(minimumWidth, 760);
    EXPECT_GE(minimumHeight, 520);
    ASSERT_TRUE(spinUntil([&] { return findWidgetByName(window, "commercial-setup") != nullptr; }));
    saveScreenshot(window, "app-window-setup");

    // A second activation brings the same window forward; the model is never replaced.
    const auto model = shown.model();
    shown.application()->activate();
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(shown.application()->get_windows().size(), 1u);
    EXPECT_EQ(shown.model(), model);
    EXPECT_EQ(models, 1);
}

TEST_F(NuvraZiroAppGuiTests, TheUpdateItemIsDisabledAndRelabelledDuringACheck) {
    auto& shown = start(true);
    auto action = shown.checkForUpdatesAction();
    EXPECT_TRUE(action->get_enabled());
    EXPECT_EQ(shown.updateCommandLabel(), "アップデートを確認…");

    shown.application()->activate_action("check-for-updates");
    // gate.waiting() reaching 1 shows the checker is blocked inside a check, so the assertions
    // that follow observe the running state.
    ASSERT_TRUE(spinUntil([&] { return gate.waiting() == 1; }));
    EXPECT_FALSE(action->get_enabled());
    EXPECT_EQ(shown.updateCommandLabel(), "アップデートを確認中…");
    // No second check while one runs.
    shown.application()->activate_action("check-for-updates");
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return !shown.model()->isCheckingForUpdates().get(); }));
    EXPECT_TRUE(action->get_enabled());
    EXPECT_EQ(shown.updateCommandLabel(), "アップデートを確認…");
    // One call despite two activations, because the second came while the gate still held the
    // first.
    EXPECT_EQ(checker->checkCalls, 1);
}

TEST_F(NuvraZiroAppGuiTests, WithoutADistributionBuildTheUpdateItemStaysDisabled) {
    auto& shown = start(false);
    EXPECT_FALSE(shown.checkForUpdatesAction()->get_enabled());
    EXPECT_EQ(shown.updateCommandLabel(), "アップデートを確認…");
    // A check asked of the model directly changes nothing either.
    auto check = shown.model()->checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return check.isDone(); }));
    EXPECT_FALSE(shown.checkForUpdatesAction()->get_enabled());
    EXPECT_EQ(shown.updateCommandLabel(), "アップデートを確認…");
    EXPECT_EQ(checker->checkCalls, 0);
}

}  // namespace
