// Times building an ext4 image whose layers declare many device nodes in one directory, as a layer
// made to fill the image's inode table would, against the same build without them; and the same
// with a quarter of the nodes, to show that their cost grows linearly with their number.
//
//   DeviceNodeBenchmark [nodes]     (default 80000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/VirtualMachineImage/ExtFilesystemBuilder.hpp"
#include "TemporaryDirectory.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

nz::ExtFilesystemEntryTree deviceNodes(std::size_t count) {
    nz::ExtFilesystemEntryTree entries;
    entries.declare("dev", {0, 0, 040755});
    for (std::size_t index = 0; index < count; ++index) {
        // Numbers on both sides of 255, so both encodings are written.
        const auto major = static_cast<std::uint32_t>(1 + index % 300);
        const auto minor = static_cast<std::uint32_t>(index % 70000);
        entries.declare("dev/node" + std::to_string(index), nz::ExtFilesystemEntry{0, 0, 020666, major, minor});
    }
    return entries;
}

// The median of three builds, in seconds.
double buildSeconds(const fs::path& tree, const nz::ExtFilesystemEntryTree& entries, const fs::path& image,
                    std::uint64_t capacity) {
    std::vector<double> times;
    for (int round = 0; round < 3; ++round) {
        fs::remove(image);
        const auto start = Clock::now();
        nz::ExtFilesystemBuilder::system().build(tree, entries, image, capacity);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[1];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t nodes = argc > 1 ? std::stoul(argv[1]) : 80000;
    const nz::test::TemporaryDirectory scratch("nz-device-node-benchmark");
    const fs::path& root = scratch.path();
    const auto tree = root / "tree";
    fs::create_directories(tree / "dev");
    const auto image = root / "disk.ext4";
    // The embedded store's capacity, or more when the nodes need more inodes than it has.
    const std::uint64_t capacity =
        std::max<std::uint64_t>(8ull << 30, (nodes + 1024) * nz::ExtFilesystemFormat::bytesPerInode);

    const double bare = buildSeconds(tree, deviceNodes(0), image, capacity);
    const double quarter = buildSeconds(tree, deviceNodes(nodes / 4), image, capacity) - bare;
    const double full = buildSeconds(tree, deviceNodes(nodes), image, capacity) - bare;
    std::printf("image without device nodes         %8.3f s\n", bare);
    std::printf("%8zu device nodes added          %8.3f s\n", nodes / 4, quarter);
    std::printf("%8zu device nodes added          %8.3f s  (%.0f nodes/s)\n", nodes, full,
                static_cast<double>(nodes) / std::max(full, 1e-6));
    // Linear growth makes four times the nodes cost four times as much; quadratic, sixteen.
    const double ratio = full / std::max(quarter, 1e-6);
    std::printf("ratio for four times the nodes     %.2f (goal: at most 6) %s\n", ratio,
                ratio <= 6 ? "met" : "NOT MET");
    return ratio <= 6 ? 0 : 1;
}
