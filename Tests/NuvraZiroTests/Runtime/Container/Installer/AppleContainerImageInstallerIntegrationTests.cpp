/*
 * Integration tests of AppleContainerImageInstaller run against the StandInContainer tool through
 * the real foundation command runner and system file manager. An image already under the install
 * tag is reused without a build. A missing one is built once and its digest read back. A stopped
 * service is reported and not started. A failing build hides the tool's output and force-deletes
 * the tag. Eight concurrent callers share a single build and a single version check.
 */
#include "Runtime/Container/Installer/AppleContainerImageInstaller.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DescribedErrorPrinting.hpp"
#include "Runtime/Container/Installer/AppleContainerImageInstallerError.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "StandInContainer.hpp"
#include "TestPaths.hpp"

using nz::AppleContainerImageInstaller;
using nz::AppleContainerImageInstallerError;
using nz::AppleContainerInstalledImage;
using nz::AppleContainerRuntimeError;
using nz::URL;
using nz::test::StandInContainer;

namespace {

const std::string identifier = "ctx-sha256-0123456789abcdef";
// The tag is the fixed "nuvra-code-runtime:install-" prefix plus the installation identifier, and
// is the name every build, inspect and delete uses.
const std::string tag = "nuvra-code-runtime:install-" + identifier;
// A well-formed digest: "sha256:" followed by 64 lowercase hex characters.
const std::string builtDigest = "sha256:" + std::string(64, 'b');

std::string contextPath() { return (nz::test::bundleResourcesDirectory() / "ContainerRuntime").string(); }

// The installer as the app builds it, but against the stand-in tool.
std::shared_ptr<AppleContainerImageInstaller> installerFor(const StandInContainer& tool) {
    return std::make_shared<AppleContainerImageInstaller>(
        tool.executableURL(), URL::fileURL(contextPath(), true), identifier,
        AppleContainerImageInstaller::Collaborators{.commandRunner = nz::AppleContainerCommandRunner::foundation(),
                                                    .fileManager = nz::FileManager::system(),
                                                    .hostPlatform = nz::AppleContainerHostPlatform{26, "arm64"},
                                                    .commandBaseEnvironment = tool.commandEnvironment()});
}

}  // namespace

TEST(AppleContainerImageInstallerIntegrationTests, ReusesAnImageInstalledUnderTheTagWithoutABuild) {
    StandInContainer tool;
    const auto installedDigest = "sha256:" + std::string(64, 'c');
    tool.addImage(tag, installedDigest);
    EXPECT_EQ(installerFor(tool)->install(), (AppleContainerInstalledImage{tag, installedDigest}));
    EXPECT_TRUE(tool.invocations("build").empty());
    EXPECT_TRUE(tool.invocations("image delete").empty());
}

TEST(AppleContainerImageInstallerIntegrationTests, BuildsAMissingImageOnceAndReadsItsDigest) {
    StandInContainer tool;
    tool.setBuildDigest(builtDigest);
    const auto installer = installerFor(tool);
    EXPECT_EQ(installer->install(), (AppleContainerInstalledImage{tag, builtDigest}));
    // The second `install` returns the kept result; `immutableReference` joins the tag and digest
    // with "@".
    EXPECT_EQ(installer->install().immutableReference(), tag + "@" + builtDigest);

    const auto builds = tool.invocations("build");
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].arguments,
              (std::vector<std::string>{"build", "--file", contextPath() + "/desktop/Runtime/Containerfile", "--tag",
                                        tag, "--platform", "linux/arm64", "--progress", "plain", contextPath()}));
    EXPECT_EQ(builds[0].environment, tool.commandEnvironment());
    EXPECT_EQ(tool.images().at(tag), builtDigest);
    // One inspection finds nothing and one after the build reads the digest; the second `install`
    // runs no command.
    EXPECT_EQ(tool.invocations("image inspect").size(), 2u);  // before and after the build only
}

TEST(AppleContainerImageInstallerIntegrationTests, AStoppedServiceIsReportedAndNotStarted) {
    StandInContainer tool;
    tool.setServiceRunning(false);
    try {
        installerFor(tool)->install();
        ADD_FAILURE() << "installed with the service stopped";
    } catch (const AppleContainerRuntimeError& error) {
        // The error carries the withheld-diagnostic text, and the installer never tries `system
        // start`.
        EXPECT_EQ(error, AppleContainerRuntimeError::serviceStopped("Diagnostic output was withheld."));
    }
    EXPECT_TRUE(tool.invocations("system start").empty());
    EXPECT_FALSE(tool.serviceRunning());
    EXPECT_TRUE(tool.invocations("build").empty());
}

TEST(AppleContainerImageInstallerIntegrationTests, ABuildFailureWithholdsTheToolOutput) {
    StandInContainer tool;
    // The build fails with token-like strings on both streams; the expected error text shows none
    // of them.
    tool.scriptAlways("build",
                      StandInContainer::Response::failure(2, "error: ghp_secretInBuildLog", "step 4: ghp_other"));
    try {
        installerFor(tool)->install();
        ADD_FAILURE() << "installed although the build failed";
    } catch (const AppleContainerImageInstallerError& error) {
        EXPECT_EQ(error, AppleContainerImageInstallerError::commandFailed("runtime image build", 2));
        EXPECT_EQ(error.description(),
                  "Apple container runtime image build failed with status 2. Diagnostic output was withheld.");
    }
    const auto deletions = tool.invocations("image delete");
    ASSERT_EQ(deletions.size(), 1u);
    // After a failed build, the tag is force-deleted exactly once.
    EXPECT_EQ(deletions[0].arguments, (std::vector<std::string>{"image", "delete", "--force", tag}));
}

TEST(AppleContainerImageInstallerIntegrationTests, EightConcurrentCallersShareOneBuild) {
    StandInContainer tool;
    tool.setBuildDigest(builtDigest);
    // Delaying the first build by 0.5 s keeps it running while all eight threads call `install`.
    tool.scriptNext("build", StandInContainer::Response::delayed(0.5));
    const auto installer = installerFor(tool);

    std::vector<AppleContainerInstalledImage> results(8);
    std::vector<std::thread> callers;
    for (auto& result : results) callers.emplace_back([&installer, &result] { result = installer->install(); });
    for (auto& caller : callers) caller.join();

    EXPECT_EQ(tool.invocations("build").size(), 1u);
    // Concurrent callers also share the preflight: one version check, not eight.
    EXPECT_EQ(tool.invocations("system version").size(), 1u);
    for (const auto& result : results) EXPECT_EQ(result, (AppleContainerInstalledImage{tag, builtDigest}));
}
