// Times a full expansion of embedded runtime materials built around a generated image of about
// 200 MB, against extracting the same layers with tar and building the ext4 image with
// "mkfs.ext4 -d" directly, and times the reuse check of a complete expansion. Both go through
// the expansion directory's lock as the provider's start does.
//
//   EmbeddedExpansionBenchmark [megabytes]     (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/xattr.h>
#include <unistd.h>

#include "Runtime/Embedded/EmbeddedRuntimeStore.hpp"
#include "Support/SHA256Digest.hpp"
#include "Support/Subprocess.hpp"
#include "TemporaryDirectory.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs the tool with only a fixed PATH in its environment. Any nonzero status prints its standard
// error and ends the whole benchmark with status 1.
void run(const std::string& executable, std::vector<std::string> arguments) {
    nz::Subprocess::Options options{
        executable, std::move(arguments), {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}, std::nullopt};
    const auto output = nz::Subprocess::run(options);
    if (output.termination.status != 0) {
        std::fprintf(stderr, "%s failed: %s\n", executable.c_str(), output.standardError.c_str());
        std::exit(1);
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Files of 4 to 96 KiB, half of each random bytes and half repeated text, so gzip has work to do
// and the compressed layers stay large, in nested directories as a distribution's tree has them.
void generateTree(const fs::path& root, std::size_t bytes, unsigned seed) {
    // A fixed seed makes each layer's tree the same on every run; the two layers use seeds 1 and
    // 2.
    std::mt19937_64 random(seed);
    std::size_t written = 0;
    // Stops only once written reaches bytes, so a tree can run over its target by up to one file.
    for (int index = 0; written < bytes; ++index) {
        // Files go into up to 40 × 7 nested directories, chosen by index.
        const auto directory = root / ("d" + std::to_string(index % 40)) / ("e" + std::to_string(index % 7));
        fs::create_directories(directory);
        // From 4096 bytes to just under 96 KiB.
        const std::size_t size = 4096 + random() % (92 * 1024);
        std::string contents(size, '\0');
        // Writes the first half as 8-byte random words. The last copy is shortened when size / 2
        // is not a multiple of 8.
        for (std::size_t i = 0; i < size / 2; i += 8) {
            const auto value = random();
            std::memcpy(contents.data() + i, &value, std::min<std::size_t>(8, size / 2 - i));
        }
        // Fills the second half by repeating the 17-character text "embedded runtime ".
        for (std::size_t i = size / 2; i < size; ++i) contents[i] = "embedded runtime "[i % 17];
        const auto path = directory / ("f" + std::to_string(index));
        std::ofstream(path, std::ios::binary) << contents;
        // Some files carry an attribute, as the image builder's own do; the layers keep them.
        if (index % 8 == 0) ::setxattr(path.c_str(), "user.origin", "benchmark", 9, 0);
        written += size;
    }
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The expansion directory's lock must be held before expandedRuntime is called. An empty result
// means another holder has it, and the benchmark stops.
void expandLocked(nz::EmbeddedRuntimeStore& store) {
    auto locked = store.lockExpansionDirectory();
    if (!locked) {
        std::fprintf(stderr, "the expansion directory is locked by another holder\n");
        std::exit(1);
    }
    store.expandedRuntime(*locked);
}

// Sorts a copy and prints the minimum, element size/2 as the median (the upper middle for an even
// count) and the maximum, each multiplied by scale. For example, 0.002 s with scale 1000 prints
// 2.000 ms.
void report(const char* what, std::vector<double> values, const char* unit, double scale) {
    std::sort(values.begin(), values.end());
    std::printf("%-34s min %8.3f  median %8.3f  max %8.3f %s\n", what, values.front() * scale,
                values[values.size() / 2] * scale, values.back() * scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
    const nz::test::TemporaryDirectory scratch("nz-expansion-benchmark");
    const fs::path& root = scratch.path();
    const auto materials = root / "materials";
    fs::create_directories(materials);

    // Two layers, as images usually have a base and an application layer.
    generateTree(root / "layer1", megabytes * 1024 * 1024 * 3 / 4, 1);
    // The two trees split the target 3:1. With the default 200, that is 150 MiB and 50 MiB.
    generateTree(root / "layer2", megabytes * 1024 * 1024 / 4, 2);
    // Packs both trees as two layers into an OCI layout tarball with the script from the source
    // tree.
    run(std::string(NZ_SOURCE_DIR) + "/scripts/guest/make-oci-layout",
        {"--output", (materials / "image.tar").string(), "--reference", "bench.test/runtime:1", "--entrypoint",
         R"(["/bin/runtime"])", "--layer", (root / "layer1").string(), "--layer", (root / "layer2").string()});
    std::ofstream(materials / "kernel.bin", std::ios::binary) << std::string(8 * 1024 * 1024, 'k');
    // The initfs is gzipped with -n, so no name or timestamp goes into the header, and -k, so the
    // original is kept; the compressed file is then moved into materials.
    std::ofstream(root / "initfs.ext4", std::ios::binary) << std::string(16 * 1024 * 1024, 'i');
    run("/usr/bin/gzip", {"-n", "-k", (root / "initfs.ext4").string()});
    fs::rename(root / "initfs.ext4.gz", materials / "initfs.ext4.gz");
    {
        // A schema line and an image line, then one "digest name" line for each of the three
        // materials.
        std::ofstream manifest(materials / "manifest.txt");
        manifest << "schemaVersion 1\nimage bench.test/runtime:1\n";
        for (const auto* name : {"image.tar", "kernel.bin", "initfs.ext4.gz"}) {
            manifest << nz::SHA256Digest::hex(readFile(materials / name)) << " " << name << "\n";
        }
    }
    std::printf("image.tar: %.1f MB\n", static_cast<double>(fs::file_size(materials / "image.tar")) / 1e6);

    // The layer blobs for the direct build.
    const auto layout = root / "layout";
    fs::create_directories(layout);
    // Unpacks the same image.tar, so the direct build uses exactly the layer blobs the expansion
    // reads.
    run("/usr/bin/tar", {"-xf", (materials / "image.tar").string(), "-C", layout.string()});
    std::vector<fs::path> layers;
    // Only blobs over 1 MiB are taken as layers; smaller blobs are left out.
    for (const auto& entry : fs::directory_iterator(layout / "blobs" / "sha256")) {
        if (fs::file_size(entry.path()) > 1024 * 1024) layers.push_back(entry.path());
    }
    // Applies the largest blob first, so the three-quarter tree is expected to go down first and
    // the smaller layer is extracted over it.
    std::sort(layers.begin(), layers.end(),
              [](const auto& a, const auto& b) { return fs::file_size(a) > fs::file_size(b); });

    const int rounds = 3;
    std::vector<double> expansion, direct, reuse;
    const auto expansionDirectory = root / "expansion";
    for (int round = 0; round < rounds; ++round) {
        // Removing the expansion directory, and making a new store each round, makes every timed
        // round a full expansion.
        fs::remove_all(expansionDirectory);
        const auto store = nz::EmbeddedRuntimeStore::system(nz::URL::fileURL(materials.string(), true),
                                                            nz::URL::fileURL(expansionDirectory.string(), true));
        auto start = Clock::now();
        expandLocked(*store);
        expansion.push_back(seconds(Clock::now() - start));

        const auto tree = root / "direct-tree";
        const auto image = root / "direct.ext4";
        fs::remove_all(tree);
        fs::remove(image);
        start = Clock::now();
        fs::create_directories(tree);
        for (const auto& layer : layers) run("/usr/bin/tar", {"-xzf", layer.string(), "-C", tree.string()});
        // A sparse 8 GiB file as the target for mkfs.ext4. The direct time covers tar extraction,
        // this step and the filesystem build.
        run("/usr/bin/truncate", {"-s", "8G", image.string()});
        // -F lets mkfs.ext4 write to a regular file, and -d fills the new filesystem from the
        // extracted tree.
        run("/usr/sbin/mkfs.ext4", {"-q", "-F", "-d", tree.string(), image.string()});
        direct.push_back(seconds(Clock::now() - start));
    }
    // The last round left a complete expansion, so each of these 200 calls measures only the reuse
    // check.
    const auto store = nz::EmbeddedRuntimeStore::system(nz::URL::fileURL(materials.string(), true),
                                                        nz::URL::fileURL(expansionDirectory.string(), true));
    for (int round = 0; round < 200; ++round) {
        const auto start = Clock::now();
        expandLocked(*store);
        reuse.push_back(seconds(Clock::now() - start));
    }
    report("expansion", expansion, "s", 1);
    report("tar -x + mkfs.ext4 -d", direct, "s", 1);
    std::sort(expansion.begin(), expansion.end());
    std::sort(direct.begin(), direct.end());
    // With three rounds, index rounds / 2 = 1 is the median of each sorted list.
    const double ratio = expansion[rounds / 2] / direct[rounds / 2];
    std::printf("ratio of medians                   %.2f (goal: at most 1.5) %s\n", ratio,
                ratio <= 1.5 ? "met" : "NOT MET");
    report("reuse check", reuse, "ms", 1000);
    std::sort(reuse.begin(), reuse.end());
    // Element 100 of the 200 sorted reuse times, converted to milliseconds.
    const double reuseMilliseconds = reuse[reuse.size() / 2] * 1000;
    std::printf("median reuse check                 %.3f ms (goal: under 5 ms) %s\n", reuseMilliseconds,
                reuseMilliseconds < 5 ? "met" : "NOT MET");
    // Exits 0 only when both goals are met.
    return ratio <= 1.5 && reuseMilliseconds < 5 ? 0 : 1;
}
