/*
 * Boots the embedded test image end to end under qemu. SetUp copies the materials into a temporary
 * directory, expands them through EmbeddedRuntimeStore, builds an EmbeddedContainerLaunchPlan for
 * the runtime user and creates a QemuVirtualMachineService. boot then picks a loopback port, maps
 * the plan onto machine and container descriptions with ContainerMachineMapping, boots the machine
 * and starts the container. health and shell probe the result over HTTP and through the service,
 * so they are useful only after boot. The single test checks token handling, identity, the
 * read-only image, capabilities and the managed configuration, then stops the service.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "Runtime/Embedded/EmbeddedContainerLaunchPlan.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeStore.hpp"
#include "Runtime/LoopbackPortAllocator.hpp"
#include "Runtime/VirtualMachine/ContainerMachineMapping.hpp"
#include "Runtime/VirtualMachine/QemuVirtualMachineService.hpp"
#include "RuntimeFileOwner.hpp"
#include "Support/HTTPClient.hpp"
#include "TemporaryDirectory.hpp"
#include "TestPaths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This value is written into the state directory's token file and expected back as the bearer
// token; only its match with that file matters.
constexpr const char* token = "4f1c0d8e-test-bearer-token";

// The test image of scripts/guest/make-embedded-materials, booted from its materials through the store
// and the machine layer alone, with the launch plan's environment, user and shares: the image
// must answer every hardening check of the acceptance probe, whatever drives the machine.
class EmbeddedMaterialsBootIntegrationTests : public ::testing::Test {
protected:
    void SetUp() override {
        // The store works from this copy, so expansion never touches the shared materials
        // directory.
        fs::copy(nz::test::embeddedMaterialsDirectory(), directory_ / "materials");
        for (const auto* name : {"workspace", "state", "codex-home", "work"}) {
            fs::create_directories(directory_ / name);
        }
        // This is the one-time token file the launch plan names; the test later removes it while
        // the runtime is running.
        std::ofstream(directory_ / "state/runtime-token-test.txt") << token << "\n";

        const auto expansion = directory_ / "expansion";
        // Expansion fills the expansion directory, from which boot later passes kernel.bin,
        // initfs.ext4 and rootfs.ext4 to the machine.
        runtime_ = nz::EmbeddedRuntimeStore::system(nz::URL::fileURL((directory_ / "materials").string(), true),
                                                    nz::URL::fileURL(expansion.string(), true))
                       ->expandedRuntime();
        // The owner supplies the user and group IDs given to the plan and later compared inside
        // the guest.
        owner_.emplace(directory_.path());

        nz::EmbeddedRuntimeConfiguration configuration;
        configuration.materialsDirectory = nz::URL::fileURL((directory_ / "materials").string(), true);
        configuration.expansionDirectory = nz::URL::fileURL(expansion.string(), true);
        configuration.workspaceDirectory = nz::URL::fileURL((directory_ / "workspace").string(), true);
        configuration.stateDirectory = nz::URL::fileURL((directory_ / "state").string(), true);
        configuration.codexHomeDirectory = nz::URL::fileURL((directory_ / "codex-home").string(), true);
        configuration.workDirectory = nz::URL::fileURL((directory_ / "work").string(), true);
        // Small limits suit a test boot: two CPUs, one gigabyte of memory and 4096 soft and 8192
        // hard open files.
        configuration.updatesLocalMain = true;
        configuration.cpuCount = 2;
        configuration.memoryLimitGigabytes = 1;
        configuration.openFileSoftLimit = 4096;
        configuration.openFileHardLimit = 8192;
        // The plan combines the configuration with the expanded runtime, the container name and
        // the two file names; the credential file is named here but not written.
        plan_.emplace(nz::EmbeddedContainerLaunchPlan::make({
            .configuration = configuration,
            .runtime = *runtime_,
            .containerIdentifier = "nuvra-code-materials-test",
            .runtimeTokenFileName = "runtime-token-test.txt",
            .credentialFileName = "runtime-credentials-test.json",
            .runtimeUserID = owner_->userID(),
            .runtimeGroupID = owner_->groupID(),
        }));

        host_ = nz::QemuVirtualMachine::Host::system();
        // When the runtime user differs from the current one, qemu is started through a wrapper
        // script. The script uses setpriv to switch to that user and group and clear supplementary
        // groups, so qemu runs with the runtime user's identity.
        if (owner_->switchesIdentity()) {
            const auto wrapper = directory_ / "qemu-as-runtime-user";
            std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" << owner_->userID()
                                   << " --regid=" << owner_->groupID()
                                   << " --clear-groups /usr/bin/qemu-system-x86_64 \"$@\"\n";
            fs::permissions(wrapper, fs::perms::owner_all);
            host_.executablePath = wrapper.string();
        }
        service_ = std::make_unique<nz::QemuVirtualMachineService>(host_, 60s);
    }

    void boot() {
        // Reserving and then releasing only yields a free loopback port number for qemu to bind.
        auto reservation = nz::LoopbackPortAllocator::bsdSocket().reserve();
        port_ = reservation->port();
        reservation->release();  // qemu binds it
        const auto expansion = directory_ / "expansion";
        // The provider's own mapping of the plan onto the machine and its guest agent.
        const auto mapping = nz::ContainerMachineMapping::make(
            plan_->containerConfiguration({"10.0.2.15/24", std::string("10.0.2.2"), std::nullopt},
                                          directory_ / "boot.log", nullptr),
            {expansion / "kernel.bin", expansion / "initfs.ext4", expansion / "rootfs.ext4", port_,
             directory_ / "agent.sock", directory_ / "machine.pid"});
        const auto& machine = mapping.machine;
        const auto& container = mapping.container;

        // The machine must be booted before the container can be started inside it.
        service_->boot(machine);
        service_->startContainer(container);
    }

    // Returns the HTTP status of /health on the chosen port, or nullopt when the request throws
    // HTTPError, as it does before anything listens.
    std::optional<int> health(std::optional<std::string> bearer) const {
        nz::HTTPRequest request;
        request.url = *nz::URL::parse("http://127.0.0.1:" + std::to_string(port_) + "/health");
        // Two seconds per attempt keeps the polling loop below responsive.
        request.timeout = 2s;
        if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
        try {
            return nz::HTTPClient().perform(request).status;
        } catch (const nz::HTTPError&) {
            return std::nullopt;
        }
    }

    // Runs a shell command in the guest through the service with a 60-second limit and returns its
    // output and exit code.
    nz::VirtualMachineProcessResult shell(const std::string& command) {
        return service_->exec({"/bin/sh", "-c", command}, 60s);
    }

    nz::test::TemporaryDirectory directory_{"nz-embedded-materials"};
    std::optional<nz::ExpandedEmbeddedRuntime> runtime_;
    std::optional<nz::test::RuntimeFileOwner> owner_;
    std::optional<nz::EmbeddedContainerLaunchPlan> plan_;
    nz::QemuVirtualMachine::Host host_;
    std::unique_ptr<nz::QemuVirtualMachineService> service_;
    // This stays zero until boot stores the chosen port.
    std::uint16_t port_ = 0;
};

TEST_F(EmbeddedMaterialsBootIntegrationTests, TestImageAnswersEveryHardeningCheck) {
    // The entrypoint is known from expansion alone, before anything boots.
    EXPECT_EQ(runtime_->entrypoint, std::vector<std::string>{"/usr/local/bin/nuvra-code-runtime"});
    const auto started = Clock::now();
    boot();
    std::optional<int> authorized;
    // Polls every 100 ms, for up to 90 seconds from just before boot, until a request with the
    // token gets 200.
    while (authorized != 200 && Clock::now() < started + 90s) {
        authorized = health(token);
        if (authorized != 200) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(authorized, 200) << "the stand-in runtime never became healthy";
    // Requests without the token, or with a wrong one, get 401.
    EXPECT_EQ(health(std::nullopt), 401);
    EXPECT_EQ(health("wrong-token"), 401);

    const auto ids = std::to_string(owner_->userID()) + "\n" + std::to_string(owner_->groupID()) + "\n";
    // The container's processes run with the plan's user and group IDs.
    EXPECT_EQ(shell("id -u; id -g").output, ids);
    // Writing into /app must fail because that file system is read-only.
    EXPECT_NE(shell("touch /app/.acceptance-probe 2>&1; echo exit=$?").output.find("Read-only file system"),
              std::string::npos);
    // PID 1 must show empty effective and bounding capability sets.
    const auto capabilities = shell("grep -E 'CapEff|CapBnd' /proc/1/status");
    EXPECT_EQ(capabilities.exitCode, 0) << capabilities.output;
    EXPECT_EQ(capabilities.output, "CapEff:\t0000000000000000\nCapBnd:\t0000000000000000\n");
    // Both managed configuration files are mode 444 and owned by uid 0.
    EXPECT_EQ(shell("stat -c '%n %a %u' /etc/codex/managed_config.toml /etc/codex/requirements.toml").output,
              "/etc/codex/managed_config.toml 444 0\n/etc/codex/requirements.toml 444 0\n");
    // Exactly one "enabled = false" appears within two lines after the network section name in the
    // requirements file.
    EXPECT_EQ(
        shell("grep -A2 'calvenor-commercial.network' /etc/codex/requirements.toml | grep -c 'enabled = false'").output,
        "1\n");
    // The deny_read rule must cover both the home and the state mount points.
    const auto denied = shell("grep 'deny_read' /etc/codex/requirements.toml");
    EXPECT_EQ(denied.exitCode, 0);
    EXPECT_NE(denied.output.find("/runtime/codex-home"), std::string::npos) << denied.output;
    EXPECT_NE(denied.output.find("/runtime/state"), std::string::npos) << denied.output;
    // git, the tool binary and the server script must all be present in the image.
    EXPECT_EQ(shell("command -v git >/dev/null && test -x /opt/nuvra-code-tools/node_modules/.bin/codex && "
                    "test -f /app/server.js && echo ok")
                  .output,
              "ok\n");
    // With an empty environment, the runtime binary exits with status 2.
    EXPECT_EQ(shell("env -i /usr/local/bin/nuvra-code-runtime >/dev/null 2>&1; echo exit=$?").output, "exit=2\n");

    // The runtime kept its token in memory: the one-time file may go once it is healthy.
    fs::remove(directory_ / "state/runtime-token-test.txt");
    // After the token file is removed, the running runtime still accepts the token it read at
    // start.
    EXPECT_EQ(health(token), 200);
    // Without the token file the runtime refuses to start, though the rest of the environment is there.
    EXPECT_EQ(shell("/usr/local/bin/nuvra-code-runtime >/dev/null 2>&1; echo exit=$?").output, "exit=2\n");
    service_->stop();
}

}  // namespace
