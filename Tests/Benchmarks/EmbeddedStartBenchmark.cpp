// Times the embedded provider's start() to a healthy runtime with a kept expansion, against a
// bare boot of the same kernel and disks through the machine layer alone (qemu, agent, the
// container's first process) to the guest's first HTTP answer, alternating in one run.
// Run it as a non-root user: the provider refuses user or group 0.
//
//   EmbeddedStartBenchmark <materials-dir> <work-dir> [runs]     (default 5 runs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Runtime/Embedded/EmbeddedContainerRuntimeProvider.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeAcceptanceProbe.hpp"
#include "Runtime/LoopbackPortAllocator.hpp"
#include "Runtime/VirtualMachine/QemuVirtualMachineService.hpp"
#include "Support/HTTPClient.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The acceptance probe's configuration around the work directory (its expansion included).
nz::EmbeddedRuntimeConfiguration configuration(const fs::path& materials, const fs::path& work) {
    for (const auto* name : {"expansion", "workspace", "state", "codex-home", "work"}) {
        fs::create_directories(work / name);
    }
    auto environment = nz::EmbeddedRuntimeAcceptanceProbe::Environment::system();
    environment.environmentVariable = [](const std::string&) { return std::optional<std::string>(); };
    return nz::EmbeddedRuntimeAcceptanceProbe::configuration(fs::absolute(materials), work, environment);
}

// The machine layer alone: the expansion's kernel and disks, the stand-in runtime with a token in
// a share, polled every 50 ms until it answers at all.
double bareBoot(const fs::path& work) {
    const auto expansion = work / "expansion";
    const auto bare = work / "bare";
    fs::create_directories(bare / "state");
    std::ofstream(bare / "state/token") << "bare-boot-token\n";
    auto reservation = nz::LoopbackPortAllocator::bsdSocket().reserve();
    const auto port = reservation->port();
    reservation->release();

    nz::VirtualMachineConfiguration machine;
    machine.kernel = expansion / "kernel.bin";
    machine.cpuCount = 4;
    machine.memoryBytes = 4ull << 30;
    machine.disks = {{expansion / "initfs.ext4", "initfs", true}, {expansion / "rootfs.ext4", "rootfs", true}};
    machine.shares = {{bare / "state", "state"}};
    machine.hostForwardPort = port;
    machine.bootLog = bare / "boot.log";
    machine.agentSocket = bare / "agent.sock";

    nz::AgentContainer container;
    container.rootDiskSerial = "rootfs";
    for (const auto& mount : nz::ContainerConfiguration::defaultSystemMounts()) {
        if (mount.type == "devpts") continue;  // the guest gives containers no terminals
        container.mounts.push_back({mount.type, mount.source, mount.destination, mount.options});
    }
    container.mounts.push_back({"9p", "state", "/runtime/state", {}});
    container.network = nz::AgentNetwork{"eth0", "10.0.2.15", 24, "10.0.2.2", {"10.0.2.2"}};
    container.process.arguments = {"/usr/local/bin/nuvra-code-runtime"};
    for (const auto* variable :
         {"HOST=0.0.0.0", "PORT=4999", "WORKSPACE=/", "NUVRA_ZIRO_AUTH_MODE=bare", "NUVRA_ZIRO_RUNTIME_HOME=/tmp",
          "CODEX_HOME=/tmp", "NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE=/runtime/state/token",
          "NUVRA_ZIRO_DELIVERY_CREDENTIAL_FILE=/runtime/state/none", "NUVRA_ZIRO_RUNTIME_STATE=/runtime/state",
          "NUVRA_ZIRO_RUNTIME_WORK_ROOT=/tmp", "NUVRA_ZIRO_DELIVERY_MODE=pr-only"}) {
        container.process.environment.emplace_back(variable);
    }
    container.process.workingDirectory = "/";
    container.process.userID = getuid();
    container.process.groupID = getgid();
    container.process.openFilesSoftLimit = 4096;
    container.process.openFilesHardLimit = 8192;

    nz::HTTPRequest request;
    request.url = *nz::URL::parse("http://127.0.0.1:" + std::to_string(port) + "/health");
    request.timeout = 2s;
    const nz::HTTPClient client;
    const auto service = nz::QemuVirtualMachineService::system();
    const auto started = Clock::now();
    service->boot(machine);
    service->startContainer(container);
    for (;;) {
        try {
            client.perform(request);
            break;
        } catch (const nz::HTTPError&) {
            if (Clock::now() - started > 120s) throw;
            std::this_thread::sleep_for(50ms);
        }
    }
    const auto elapsed = Clock::now() - started;
    service->stop();
    return seconds(elapsed);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: EmbeddedStartBenchmark <materials-dir> <work-dir> [runs]\n");
        return 2;
    }
    const fs::path materials = argv[1];
    const fs::path work = fs::absolute(argv[2]);
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    try {
        auto provider =
            nz::EmbeddedContainerRuntimeProvider::system(configuration(materials, work), getuid(), getgid());
        // The first start expands the materials; every timed start reuses that expansion.
        auto started = Clock::now();
        provider->start(std::stop_token{});
        std::printf("first start (expansion included): %.2f s\n", seconds(Clock::now() - started));
        provider->stop(std::stop_token{});

        std::vector<double> providerTimes, bareTimes;
        for (int run = 0; run < runs; ++run) {
            started = Clock::now();
            provider->start(std::stop_token{});
            providerTimes.push_back(seconds(Clock::now() - started));
            provider->stop(std::stop_token{});
            bareTimes.push_back(bareBoot(work));
            std::printf("run %d: provider start %.2f s, bare boot %.2f s\n", run + 1, providerTimes.back(),
                        bareTimes.back());
        }
        const auto providerMedian = median(providerTimes), bareMedian = median(bareTimes);
        const double ratio = providerMedian / bareMedian;
        std::printf("median: provider start %.2f s, bare boot %.2f s, ratio %.2f (goal at most 1.3) %s\n",
                    providerMedian, bareMedian, ratio, ratio <= 1.3 ? "met" : "NOT MET");
        return ratio <= 1.3 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
