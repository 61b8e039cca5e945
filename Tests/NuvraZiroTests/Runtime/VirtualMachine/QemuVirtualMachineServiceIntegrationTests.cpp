/*
 * Boots a real guest through QemuVirtualMachineService in every test and checks it from the host.
 * SetUp fills a private directory with a copied kernel and initfs, a busybox root image made by
 * mkfs.ext4, and a share. When the owner switches identity, SetUp adds a wrapper that runs qemu as
 * the runtime user. configuration() describes the machine and container() the hardened container.
 * The tests call boot, then startContainer, then exec or agent calls, then stop. Before
 * startContainer the agent answers an exec with "no container is started". One test builds its
 * root disk from an image layer, with OCILayerApplier and then ExtFilesystemBuilder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <tuple>

#include "AttributeValues.hpp"
#include "FileContents.hpp"
#include "LayerApplication.hpp"
#include "LayerBlob.hpp"
#include "Runtime/LoopbackPortAllocator.hpp"
#include "Runtime/VirtualMachine/QemuVirtualMachineService.hpp"
#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemBuilder.hpp"
#include "Runtime/VirtualMachineImage/OCILayerApplier.hpp"
#include "RuntimeFileOwner.hpp"
#include "Support/HTTPClient.hpp"
#include "Support/Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "TestPaths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nz::test::fileContents;
using Clock = std::chrono::steady_clock;

// Binary mode writes the contents byte for byte, with no newline translation.
void writeFile(const fs::path& path, const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

std::string run(const std::string& program, const std::vector<std::string>& arguments) {
    nz::Subprocess::Options options;
    options.executablePath = program;
    options.arguments = arguments;
    // A fixed PATH lets the programs find their helpers whatever the test's environment holds.
    options.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    const auto output = nz::Subprocess::run(options);
    // Any termination other than a default-constructed one records a non-fatal failure, but the
    // output is returned either way.
    EXPECT_EQ(output.termination, nz::Subprocess::Termination{}) << program << ": " << output.standardError;
    return output.standardOutput;
}

// An access control list in the kernel's extended attribute form (version 2, entries sorted by
// tag): the owner, group and other entries follow the mode, the group bits serving as the mask,
// as setfacl leaves them, plus one named user's entry.
std::string accessControlList(unsigned mode, std::uint32_t namedUser, unsigned namedPermissions) {
    using Entry = nz::test::AccessControlEntry;
    // Picks one 3-bit permission triple from mode: for 0640, bits(6) is 6, bits(3) is 4 and
    // bits(0) is 0.
    const auto bits = [&](unsigned shift) { return static_cast<std::uint16_t>((mode >> shift) & 7); };
    // The mask repeats the group bits, so the named user's entry is limited to the group triple.
    // With mode 0640 and named permissions 4, the effective permission is 4, read.
    return nz::test::accessControlList({{Entry::owner, bits(6)},
                                        {Entry::user, static_cast<std::uint16_t>(namedPermissions), namedUser},
                                        {Entry::owningGroup, bits(3)},
                                        {Entry::mask, bits(3)},
                                        {Entry::others, bits(0)}});
}

// One guest per test: the cached kernel, the build's initfs and a busybox root file system,
// all in a private directory that belongs to the user qemu runs as. Run as root (CI), qemu
// runs as the test's non-root runtime user through setpriv, as it would for a desktop user.
class QemuVirtualMachineServiceIntegrationTests : public ::testing::Test {
protected:
    void SetUp() override {
        const auto guest = nz::test::binaryDirectory() / "guest";
        // Copies land under directory_, so every file qemu opens sits in the directory that owner_
        // is later given.
        fs::copy_file(guest / "vmlinux", directory_ / "vmlinux");
        fs::copy_file(guest / "initfs.ext4", directory_ / "initfs.ext4");

        // The root has no /proc, /sys, /dev or /tmp: the agent must make their mount points.
        const auto tree = directory_ / "tree";
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "www");
        fs::copy_file("/bin/busybox", tree / "bin/busybox");
        // Each applet becomes a relative link to "busybox", so it resolves inside the guest's
        // /bin. busybox itself is skipped because the real file already has that name.
        std::istringstream applets(run("/bin/busybox", {"--list"}));
        for (std::string applet; std::getline(applets, applet);) {
            if (applet != "busybox") fs::create_symlink("busybox", tree / "bin" / applet);
        }
        writeFile(tree / "www/health", "ok\n");
        // root_owner=0:0 makes the image's root directory owned by root whoever runs mkfs; the
        // image is 32 MiB.
        ASSERT_NO_FATAL_FAILURE(run("/sbin/mkfs.ext4", {"-q", "-F", "-d", tree.string(), "-E", "root_owner=0:0",
                                                        (directory_ / "rootfs.ext4").string(), "32M"}));
        // The tree is only the source of the image, so it goes once the image exists.
        fs::remove_all(tree);

        fs::create_directories(directory_ / "share");
        writeFile(directory_ / "share/from-host.txt", "written by the host\n");

        owner_.emplace(directory_.path());
        host_ = nz::QemuVirtualMachine::Host::system();
        if (owner_->switchesIdentity()) {
            const auto wrapper = directory_ / "qemu-as-runtime-user";
            // "$@" passes the service's qemu arguments through unchanged. --clear-groups drops
            // supplementary groups, so qemu holds only the runtime user's IDs.
            writeFile(wrapper, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" + std::to_string(owner_->userID()) +
                                   " --regid=" + std::to_string(owner_->groupID()) +
                                   " --clear-groups /usr/bin/qemu-system-x86_64 \"$@\"\n");
            // owner_all gives mode 0700: only the owner can run the wrapper.
            fs::permissions(wrapper, fs::perms::owner_all);
            // The service is built after this, so it launches the wrapper instead of qemu.
            host_.executablePath = wrapper.string();
        }
        service_ = std::make_unique<nz::QemuVirtualMachineService>(host_, 60s);
    }

    nz::VirtualMachineConfiguration configuration() {
        auto reservation = nz::LoopbackPortAllocator::bsdSocket().reserve();
        // The port is reserved only to learn a free number. Releasing it leaves qemu free to bind
        // it for the forward, though another process could take it in the gap.
        port_ = reservation->port();
        reservation->release();  // qemu binds it
        nz::VirtualMachineConfiguration configuration;
        configuration.kernel = directory_ / "vmlinux";
        configuration.cpuCount = 2;
        configuration.memoryBytes = 256ull << 20;
        configuration.disks = {{directory_ / "initfs.ext4", "initfs", true},
                               {directory_ / "rootfs.ext4", "rootfs", true}};
        // The tag "share0" must match the source of the 9p mount in container().
        configuration.shares = {{directory_ / "share", "share0"}};
        configuration.hostForwardPort = port_;
        configuration.bootLog = directory_ / "boot.log";
        configuration.agentSocket = directory_ / "agent.sock";
        return configuration;
    }

    nz::AgentContainer container(std::vector<std::string> firstProcess) const {
        nz::AgentContainer container;
        // Must equal a disk serial from configuration(); with an unknown serial, startContainer
        // throws, as the broken-request test shows.
        container.rootDiskSerial = "rootfs";
        container.readOnlyRoot = true;
        // Each mount is type, source, target and options. The agent creates the mount points, and
        // the /tmp and /runtime/home options are later read back from /proc/mounts.
        container.mounts = {{"proc", "proc", "/proc", {"nosuid", "nodev", "noexec"}},
                            {"sysfs", "sysfs", "/sys", {"ro", "nosuid", "nodev", "noexec"}},
                            {"devtmpfs", "devtmpfs", "/dev", {"nosuid"}},
                            {"9p", "share0", "/share", {}},
                            {"tmpfs", "tmpfs", "/tmp", {"nosuid", "nodev"}},
                            {"tmpfs", "tmpfs", "/runtime/home", {"nosuid", "nodev"}}};
        container.network = nz::AgentNetwork{"eth0", "10.0.2.15", 24, "10.0.2.2", {"10.0.2.2"}};
        // Arguments, environment, working directory, user, group, then open-file soft and hard
        // limits (1024 and 2048). "GREETING=a=b" checks that the value keeps its second '='.
        container.process = {std::move(firstProcess),
                             {"PATH=/bin", "HOME=/runtime/home", "GREETING=a=b"},
                             "/share",
                             owner_->userID(),
                             owner_->groupID(),
                             1024,
                             2048};
        return container;
    }

    std::string shell(const std::string& command) {
        // A non-zero exit records a non-fatal failure but still returns the output, so later
        // checks can show what the command printed.
        const auto result = service_->exec({"/bin/sh", "-c", command}, 60s);
        EXPECT_EQ(result.exitCode, 0) << command << ": " << result.output;
        return result.output;
    }

    nz::test::TemporaryDirectory directory_{"nz-vm"};
    std::optional<nz::test::RuntimeFileOwner> owner_;
    nz::QemuVirtualMachine::Host host_;
    std::unique_ptr<nz::QemuVirtualMachineService> service_;
    std::uint16_t port_ = 0;
};

TEST_F(QemuVirtualMachineServiceIntegrationTests, RunsAHardenedContainerAndStopsQuickly) {
    // Taken before boot, so the printed time covers the boot, the container start and the first
    // answer.
    const auto started = Clock::now();
    service_->boot(configuration());
    service_->startContainer(container({"/bin/sh", "-c", "echo first process up; exec httpd -f -p 4999 -h /www"}));

    const nz::HTTPClient client;
    nz::HTTPRequest request;
    request.url = *nz::URL::parse("http://127.0.0.1:" + std::to_string(port_) + "/health");
    request.timeout = 2s;
    std::optional<nz::HTTPResponse> response;
    // An HTTPError means httpd or the forward is not ready yet, so it retries every 50 ms for at
    // most 60 s after the start.
    while (!response && Clock::now() < started + 60s) {
        try {
            response = client.perform(request);
        } catch (const nz::HTTPError&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(response) << "no HTTP answer through the loopback forward";
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ok\n");
    std::cout << "boot to the first HTTP answer: " << std::chrono::duration<double>(Clock::now() - started).count()
              << " s\n";

    const auto ids = std::to_string(owner_->userID()) + "\n" + std::to_string(owner_->groupID()) + "\n";
    // id -G printing only the primary group shows that the process has no supplementary groups.
    EXPECT_EQ(shell("id -u; id -g; id -G"), ids + std::to_string(owner_->groupID()) + "\n");
    // Each capability set must be all zeros and NoNewPrivs must be 1 in the container process's
    // own status.
    const auto status = shell("grep -E 'Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs' /proc/self/status");
    for (const auto* line : {"CapInh:\t0000000000000000", "CapPrm:\t0000000000000000", "CapEff:\t0000000000000000",
                             "CapBnd:\t0000000000000000", "CapAmb:\t0000000000000000", "NoNewPrivs:\t1"}) {
        EXPECT_NE(status.find(line), std::string::npos) << line << " in " << status;
    }
    EXPECT_EQ(shell("cat /etc/resolv.conf"), "nameserver 10.0.2.2\n");
    EXPECT_EQ(shell("ulimit -n; ulimit -Hn; pwd; echo \"$GREETING\""), "1024\n2048\n/share\na=b\n");

    // The root is mounted read-only, so even root-owned paths cannot be created.
    const auto readOnly = service_->exec({"/bin/sh", "-c", "touch /x"}, 60s);
    EXPECT_NE(readOnly.exitCode, 0);
    EXPECT_NE(readOnly.output.find("Read-only file system"), std::string::npos) << readOnly.output;

    const auto tmp = shell("echo scratch >/tmp/t && cat /tmp/t && grep ' /tmp ' /proc/mounts");
    // rfind with position 0 tests only the start, so it checks that the output begins with
    // "scratch\n".
    EXPECT_EQ(tmp.rfind("scratch\n", 0), 0u) << tmp;
    EXPECT_NE(tmp.find("nosuid"), std::string::npos) << tmp;
    EXPECT_NE(tmp.find("nodev"), std::string::npos) << tmp;
    EXPECT_NE(shell("grep ' /runtime/home ' /proc/mounts").find("nosuid,nodev"), std::string::npos);

    EXPECT_EQ(shell("cat /share/from-host.txt && echo written by the guest >/share/from-guest.txt"),
              "written by the host\n");
    EXPECT_EQ(fileContents(directory_ / "share/from-guest.txt"), "written by the guest\n");

    // Exit codes, signals, bounded output and the timeout.
    EXPECT_EQ(service_->exec({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"}, 60s),
              (nz::VirtualMachineProcessResult{7, "out\nerr\n", false}));
    // A process killed by signal 9 is reported as 128 + 9 = 137.
    EXPECT_EQ(service_->exec({"/bin/sh", "-c", "kill -9 $$"}, 60s).exitCode, 128 + 9);
    // 1100000 bytes exceeds agentMaximumOutputBytes, so the output is cut to exactly that size and
    // flagged as truncated.
    const auto large = service_->exec({"/bin/sh", "-c", "head -c 1100000 /dev/zero"}, 60s);
    EXPECT_EQ(large.output.size(), nz::agentMaximumOutputBytes);
    EXPECT_TRUE(large.outputTruncated);
    // A timeout and a program that cannot start both throw instead of returning an exit code. The
    // next line shows that the agent keeps serving after them.
    EXPECT_THROW(service_->exec({"/bin/sleep", "10"}, 1s), nz::VirtualMachineError);
    EXPECT_THROW(service_->exec({"/bin/no-such-program"}, 10s), nz::VirtualMachineError);
    EXPECT_EQ(shell("echo still serving"), "still serving\n");

    const auto stopping = Clock::now();
    service_->stop();
    // The guest powers off by itself, well before the service would end qemu (2 s).
    EXPECT_LT(Clock::now() - stopping, 1500ms);
    std::cout << "stop: " << std::chrono::duration<double>(Clock::now() - stopping).count() << " s\n";
    // After stop, the agent socket and the loopback forward are gone.
    EXPECT_FALSE(fs::exists(directory_ / "agent.sock"));
    EXPECT_THROW(client.perform(request), nz::HTTPError);
    const auto bootLog = fileContents(directory_ / "boot.log");
    EXPECT_NE(bootLog.find("first process up"), std::string::npos) << bootLog;
    EXPECT_NE(bootLog.find("nz-guest-agent: started the first process"), std::string::npos) << bootLog;
}

TEST_F(QemuVirtualMachineServiceIntegrationTests, AgentAnswersBrokenRequestsWithErrorsAndKeepsServing) {
    service_->boot(configuration());
    auto* agent = service_->agent();
    ASSERT_NE(agent, nullptr);

    // Not JSON carries no id to echo, so the answer has none.
    const auto notJSON = agent->exchangeRaw("this is not JSON\n", 10s);
    EXPECT_FALSE(notJSON.ok);
    EXPECT_EQ(notJSON.id, std::nullopt);
    EXPECT_NE(notJSON.error.find("not JSON"), std::string::npos) << notJSON.error;

    const auto unknown = agent->exchangeRaw("{\"id\":77,\"type\":\"reboot\"}\n", 10s);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.id, 77u);

    // Three times the request limit; the longer timeout allows for sending that much.
    const auto oversized = agent->exchangeRaw(std::string(3 * nz::agentMaximumRequestBytes, 'x') + "\n", 30s);
    EXPECT_FALSE(oversized.ok);
    EXPECT_NE(oversized.error.find("too large"), std::string::npos) << oversized.error;

    // An exec before any container answers with an error instead of throwing.
    const auto early = agent->call(nz::AgentExecRequest{{"/bin/sh", "-c", "id"}, 10}, 10s);
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.error, "no container is started");

    auto broken = container({"/bin/sh"});
    broken.rootDiskSerial = "no-such-disk";
    EXPECT_THROW(service_->startContainer(broken), nz::VirtualMachineError);
    // A failed container start leaves the agent answering pings.
    EXPECT_TRUE(agent->call(nz::AgentPingRequest{}, 10s).ok);
    service_->stop();
}

TEST_F(QemuVirtualMachineServiceIntegrationTests, GuestPowersOffWhenTheFirstProcessEnds) {
    service_->boot(configuration());
    service_->startContainer(container({"/bin/sh", "-c", "echo leaving; exit 3"}));
    const auto deadline = Clock::now() + 10s;
    // The loop ends when the service drops its agent, when a call throws because the channel
    // closed, or after 10 s.
    while (service_->agent() && Clock::now() < deadline) {
        try {
            service_->agent()->call(nz::AgentPingRequest{}, 1s);
            std::this_thread::sleep_for(100ms);
        } catch (const nz::VirtualMachineError&) {
            break;  // the channel closed with the machine
        }
    }
    const auto bootLog = fileContents(directory_ / "boot.log");
    EXPECT_NE(bootLog.find("leaving"), std::string::npos) << bootLog;
    EXPECT_NE(bootLog.find("the first process exited with status 3"), std::string::npos) << bootLog;
    EXPECT_NE(bootLog.find("powering off"), std::string::npos) << bootLog;
    const auto stopping = Clock::now();
    service_->stop();
    // qemu has already exited with the guest, so stop has nothing to wait for.
    EXPECT_LT(Clock::now() - stopping, 1s) << "qemu was still running";
}

// A root disk built from a layer as an image's is (applier, then builder): the guest's kernel
// decides what the runtime user reads by each file's access control list, not its mode bits.
TEST_F(QemuVirtualMachineServiceIntegrationTests, AccessControlListsFromTheLayersDecideWhatTheRuntimeUserReads) {
    struct Case {
        std::string name;
        unsigned mode;              // its other bits, all that would cover the runtime user without
        unsigned namedPermissions;  // the runtime user's own entry, say the opposite of this
        bool readable;
    };
    // For "denied", mode 0644 lets others read, but the named entry with 0 permissions applies to
    // the runtime user first. For "granted", others get nothing, and the named entry gives read
    // through mask 4.
    const std::vector<Case> cases{{"granted", 0640, 4, true}, {"denied", 0644, 0, false}};
    const auto blob = directory_ / "layer.tar.gz";
    nz::test::LayerBlob layer(blob);
    // next sets the mode and attributes of the entry that follows it, here busybox's 0755.
    layer.directory("bin").next({.mode = 0755}).file("bin/busybox", fileContents("/bin/busybox")).directory("acl");
    // Only the applets this test runs get links.
    for (const auto* applet : {"sh", "cat", "stat", "sleep"}) {
        layer.symbolicLink(std::string("bin/") + applet, "busybox");
    }
    for (const auto& testCase : cases) {
        const auto acl = accessControlList(testCase.mode, owner_->userID(), testCase.namedPermissions);
        layer.next({.mode = testCase.mode, .attributes = {{"system.posix_acl_access", acl}}})
            .file("acl/" + testCase.name, testCase.name + "\n");
    }
    const auto digest = layer.finish();
    constexpr std::uint64_t capacity = 64ull << 20;
    const auto tree = directory_ / "layer-tree";
    fs::create_directories(tree);
    // The applier unpacks the layer into tree, measured against a disk of the same 64 MiB the
    // builder is given.
    nz::OCILayerApplier applier(tree, nz::test::measuredDisk(capacity));
    applier.apply(blob, digest, nz::test::gzipLayer);
    const auto image = directory_ / "image.ext4";
    nz::ExtFilesystemBuilder::system().build(tree, applier.entries(), image, capacity);
    // The built image is handed to the runtime user so qemu, running as that user, can open it.
    owner_->adopt(image);

    auto machine = configuration();
    // Index 1 is the "rootfs" disk from configuration(); the layer image takes the busybox image's
    // place.
    machine.disks.at(1).image = image;
    service_->boot(machine);
    // A long sleep keeps the first process alive, since the guest powers off when it ends.
    service_->startContainer(container({"/bin/sleep", "600"}));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto path = "/acl/" + testCase.name;
        std::ostringstream mode;
        mode << std::oct << testCase.mode;
        // The files stay owned by root with the layer's mode. With the mask equal to the group
        // bits, the mode the guest shows is unchanged.
        EXPECT_EQ(shell("stat -c '%a %u %g' " + path), mode.str() + " 0 0\n");
        const auto read = service_->exec({"/bin/cat", path}, 60s);
        if (testCase.readable) {
            EXPECT_EQ(read.exitCode, 0) << read.output;
            EXPECT_EQ(read.output, testCase.name + "\n");
        } else {
            EXPECT_NE(read.exitCode, 0) << read.output;
            EXPECT_NE(read.output.find("Permission denied"), std::string::npos) << read.output;
        }
    }
    service_->stop();
}

TEST_F(QemuVirtualMachineServiceIntegrationTests, BootFailureNamesQemusReason) {
    auto broken = configuration();
    // The boot error must carry qemu's own reason, which names the missing kernel path.
    broken.kernel = directory_ / "no-such-kernel";
    try {
        service_->boot(broken);
        FAIL() << "booted without a kernel";
    } catch (const nz::VirtualMachineError& error) {
        EXPECT_NE(error.description().find("no-such-kernel"), std::string::npos) << error.description();
    }
    // stop after a failed boot must not throw.
    EXPECT_NO_THROW(service_->stop());
}

}  // namespace
