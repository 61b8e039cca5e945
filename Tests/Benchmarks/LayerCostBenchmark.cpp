// Peak memory and time of applying layers made to cost the host more than what they make, each
// beside a plain layer, for the embedded store's 8 GiB disk: one directory header repeated with a
// 3,900-byte path, empty files below a 3,900-byte directory path, and opaque whiteouts repeated
// after many files; then the disk's inodes filled with directories of the longest names, a stack
// whose second layer gives every file of the first another owner, and a later layer's whiteout of
// a directory holding almost every inode; then churn up to the bound on entries read: a name
// written again and again, and a 255-deep path made and removed again and again (goal: stopped
// within 1.5x the time of the first); and a blob of a few KB whose 1 GiB stream begins like a gzip
// header whose file name never ends (goal: refused within 2 s and 128 MiB). Each stack is applied
// in a child process of its own, whose peak resident memory is read when it ends.
//
//   LayerCostBenchmark [percent]     (default 100: the counts scaled down for a short run)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Runtime/VirtualMachineImage/ExtFilesystemBuilder.hpp"
#include "Runtime/VirtualMachineImage/OCILayerApplier.hpp"
#include "Support/DescribedError.hpp"
#include "Support/SHA256Digest.hpp"
#include "TemporaryDirectory.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t capacity = 8ull << 30;
constexpr const char* mediaType = "application/vnd.oci.image.layer.v1.tar+zstd";
constexpr double peakGoalMiB = 256;

// A zstd-compressed pax layer, written entry by entry.
class LayerWriter {
public:
    explicit LayerWriter(const fs::path& path) : archive_(archive_write_new()) {
        archive_write_set_format_pax_restricted(archive_);
        archive_write_add_filter_zstd(archive_);
        archive_write_open_filename(archive_, path.c_str());
    }
    ~LayerWriter() {
        archive_write_close(archive_);
        archive_write_free(archive_);
    }
    LayerWriter(const LayerWriter&) = delete;
    LayerWriter& operator=(const LayerWriter&) = delete;

    void directory(const std::string& path) { header(path, AE_IFDIR, 0755); }
    void file(const std::string& path, unsigned owner = 0) { header(path, AE_IFREG, 0644, owner); }

private:
    void header(const std::string& path, unsigned type, unsigned mode, unsigned owner = 0) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, path.c_str());
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, mode);
        archive_entry_set_uid(entry, owner);
        archive_entry_set_gid(entry, owner);
        archive_entry_set_size(entry, 0);
        archive_entry_set_mtime(entry, 1700000000, 0);
        archive_write_header(archive_, entry);
        archive_entry_free(entry);
    }

    struct archive* archive_;
};

// One layer, or a stack applied in order; built: its disk image made too; written: the first
// blob's bytes written by other means than entries.
struct Layer {
    std::string name;
    std::function<void(LayerWriter&)> entries;
    std::vector<std::function<void(LayerWriter&)>> above = {};
    bool built = false;
    std::function<void(const fs::path&)> written = {};
};

struct Outcome {
    double seconds = 0;
    double peakMiB = 0;
    std::string error;
};

// Runs work in a child process; answers its wall time, its peak resident memory and what it wrote.
Outcome inChild(const std::function<std::string()>& work) {
    int channel[2];
    if (::pipe(channel) != 0) std::exit(1);
    const auto started = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) std::exit(1);
    if (child == 0) {
        ::close(channel[0]);
        const auto answer = work();
        [[maybe_unused]] const auto written = ::write(channel[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    Outcome outcome;
    char buffer[4096];
    for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        outcome.error.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(channel[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    outcome.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) outcome.error = "the child ended abnormally";
    return outcome;
}

std::string fileDigest(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    nz::SHA256Digest digest;
    std::vector<char> buffer(1 << 20);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
        digest.update(buffer.data(), static_cast<std::size_t>(file.gcount()));
    }
    return "sha256:" + digest.finalHex();
}

// Writes the layers (in a child, so that this process stays small for the next fork), applies
// them to an empty tree in another child and prints what that took.
Outcome measure(const fs::path& root, const Layer& layer) {
    const auto tree = root / "tree";
    std::vector<std::function<void(LayerWriter&)>> stack{layer.entries};
    stack.insert(stack.end(), layer.above.begin(), layer.above.end());
    std::vector<std::pair<fs::path, std::string>> blobs;
    std::uintmax_t blobBytes = 0;
    for (std::size_t index = 0; index < stack.size(); ++index) {
        const auto blob = root / ("layer" + std::to_string(index) + ".tar.zst");
        inChild([&] {
            if (index == 0 && layer.written) {
                layer.written(blob);
                return std::string();
            }
            LayerWriter writer(blob);
            stack[index](writer);
            return std::string();
        });
        blobs.emplace_back(blob, fileDigest(blob));
        blobBytes += fs::file_size(blob);
    }
    fs::create_directories(tree);
    const auto outcome = inChild([&]() -> std::string {
        try {
            nz::OCILayerApplier applier(tree, nz::ExtFilesystemFormat::system().capacity(capacity, root));
            for (const auto& [blob, digest] : blobs) applier.apply(blob, digest, mediaType);
            if (layer.built) {
                nz::ExtFilesystemBuilder::system().build(tree, applier.entries(), root / "disk.ext4", capacity);
                fs::remove(root / "disk.ext4");
            }
            return "";
        } catch (const nz::DescribedError& error) {
            return error.description();
        }
    });
    std::printf("  %-44s %9.0f KB %8.2f s %8.1f MiB peak%s%s\n", layer.name.c_str(),
                static_cast<double>(blobBytes) / 1000.0, outcome.seconds, outcome.peakMiB,
                outcome.error.empty() ? "" : "  refused: ", outcome.error.c_str());
    std::fflush(stdout);
    fs::remove_all(tree);
    for (const auto& blob : blobs) fs::remove(blob.first);
    return outcome;
}

// A directory path of that many bytes: names of 250 bytes and a shorter last one.
std::string longPath(std::size_t bytes) {
    std::string path;
    while (path.size() + 251 < bytes) path += std::string(250, 'n') + "/";
    return path + std::string(bytes - path.size(), 'm');
}

bool judge(const char* what, const Outcome& hostile, const Outcome& plain, double timeGoal) {
    const double ratio = hostile.seconds / std::max(plain.seconds, 1e-6);
    const bool met = hostile.peakMiB <= peakGoalMiB && (timeGoal <= 0 || ratio <= timeGoal);
    std::printf("  %s: %.2fx the plain layer's time, %.1f MiB peak", what, ratio, hostile.peakMiB);
    if (timeGoal > 0) {
        std::printf(" (goal: at most %.1fx and %.0f MiB) %s\n\n", timeGoal, peakGoalMiB, met ? "met" : "NOT MET");
    } else {
        std::printf(" (goal: at most %.0f MiB) %s\n\n", peakGoalMiB, met ? "met" : "NOT MET");
    }
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = (argc > 1 ? std::stod(argv[1]) : 100.0) / 100.0;
    const auto scaled = [&](std::size_t count) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(count * scale));
    };
    const nz::test::TemporaryDirectory scratch("nz-layer-cost-benchmark");
    const fs::path& root = scratch.path();
    const auto directoryPath = longPath(3900);
    const auto inodes = nz::ExtFilesystemBuilder::inodeCount(capacity);
    const auto numbered = [](const std::string& prefix, std::size_t index) { return prefix + std::to_string(index); };
    std::printf("8 GiB disk, %llu inodes; layer, its compressed size, wall time, peak resident memory\n",
                static_cast<unsigned long long>(inodes));
    bool met = true;

    const auto repeats = scaled(600000);
    const auto repeated =
        measure(root, {"one directory header repeated " + std::to_string(repeats) + " times", [&](LayerWriter& layer) {
                           for (std::size_t i = 0; i < repeats; ++i) layer.directory(directoryPath);
                       }});
    const auto distinct = measure(root, {std::to_string(repeats) + " distinct empty files", [&](LayerWriter& layer) {
                                             for (std::size_t i = 0; i < repeats; ++i) layer.file(numbered("f", i));
                                         }});
    met = judge("repeated directory", repeated, distinct, 0) && met;

    const auto files = scaled(100000);
    const auto deep =
        measure(root, {std::to_string(files) + " empty files below a 3,900-byte path", [&](LayerWriter& layer) {
                           for (std::size_t i = 0; i < files; ++i) {
                               layer.file(directoryPath + "/" + numbered("f", i));
                           }
                       }});
    const auto shallow =
        measure(root, {std::to_string(files) + " empty files below a short path", [&](LayerWriter& layer) {
                           for (std::size_t i = 0; i < files; ++i) layer.file(numbered("d/f", i));
                       }});
    met = judge("long paths", deep, shallow, 0) && met;

    const auto whiteouts = scaled(1000);
    const auto opaque =
        measure(root, {std::to_string(files) + " empty files, then " + std::to_string(whiteouts) + " opaque whiteouts",
                       [&](LayerWriter& layer) {
                           for (std::size_t i = 0; i < files; ++i) layer.file(numbered("f", i));
                           for (std::size_t i = 0; i < whiteouts; ++i) layer.file(".wh..wh..opq");
                       }});
    const auto withoutWhiteouts = measure(root, {std::to_string(files) + " empty files", [&](LayerWriter& layer) {
                                                     for (std::size_t i = 0; i < files; ++i) {
                                                         layer.file(numbered("f", i));
                                                     }
                                                 }});
    met = judge("repeated opaque whiteouts", opaque, withoutWhiteouts, 1.5) && met;

    // As many directories as the inodes allow (ext4 keeps 11), with 255-byte names, 1,000 in each
    // directory above them: the costliest shape per inode, a node, a name and times each.
    const auto fill = scaled(inodes - 11 - inodes / 1000);
    const auto full = measure(root, {std::to_string(fill) + " directories of 255-byte names", [&](LayerWriter& layer) {
                                         for (std::size_t i = 0; i < fill; ++i) {
                                             auto name = numbered("d", i);
                                             name += std::string(255 - name.size(), 'x');
                                             layer.directory(numbered("p", i / 1000) + "/" + name);
                                         }
                                     }});
    met = judge("the disk's inodes filled", full, full, 0) && met;

    // Names of 255 bytes, 1,000 in each directory.
    const auto longName = [&](std::size_t index) {
        auto name = numbered("f", index);
        return numbered("p", index / 1000) + "/" + name + std::string(255 - name.size(), 'x');
    };
    const auto owned = scaled(270000);
    const auto ownedFiles = [&](unsigned owner) {
        return [&, owner](LayerWriter& layer) {
            for (std::size_t i = 0; i < owned; ++i) layer.file(longName(i), owner);
        };
    };
    const auto chown = measure(
        root, {std::to_string(owned) + " files, then each given another owner", ownedFiles(0), {ownedFiles(1000)}});
    const auto once = measure(root, {std::to_string(owned) + " files", ownedFiles(0)});
    // Both stand: neither may be refused.
    met = judge("every file declared again", chown, once, 0) && chown.error.empty() && met;

    const auto held = scaled(524000);
    const auto whitedOut = measure(root, {std::to_string(held) + " files in one directory, then its whiteout",
                                          [&](LayerWriter& layer) {
                                              for (std::size_t i = 0; i < held; ++i) {
                                                  auto name = numbered("f", i);
                                                  layer.file("d/" + name + std::string(255 - name.size(), 'x'));
                                              }
                                          },
                                          {[](LayerWriter& layer) { layer.file(".wh.d"); }}});
    met = judge("a directory of almost every inode whited out", whitedOut, whitedOut, 0) && whitedOut.error.empty() &&
          met;

    // Churn up to the bound on entries read, twice the inodes: one name written again and again,
    // and a 255-deep path made, then its top made a file and a directory again, its 254
    // directories made and removed each time. Both hold only what stands; the deep cycles are
    // stopped by the bound, the directories made for them counting as entries.
    const auto bound = scaled(2 * inodes);
    const std::string repeatedName(255, 'r');
    const auto flat = measure(
        root, {"one file of a 255-byte name written " + std::to_string(bound) + " times", [&](LayerWriter& layer) {
                   for (std::size_t i = 0; i < bound; ++i) layer.file(repeatedName);
               }});
    std::string deepPath = "t";
    for (int depth = 0; depth < 254; ++depth) deepPath += "/d";
    const auto cycles = scaled(12000);
    const auto churn = measure(
        root,
        {std::to_string(cycles) + " cycles of a 255-deep file, its top a file, a directory", [&](LayerWriter& layer) {
             for (std::size_t i = 0; i < cycles; ++i) {
                 layer.file(deepPath + "/f");
                 layer.file("t");
                 layer.directory("t");
             }
         }});
    met = judge("a name written again up to the bound", flat, flat, 0) && flat.error.empty() && met;
    met = judge("deep paths made and removed up to the bound", churn, flat, 1.5) && met;

    // Names of 255 bytes in one directory against the same 100 to a directory, unpacked and built:
    // mkfs.ext4 alone would search the one directory from its start for every name.
    for (const auto count : {scaled(10000), scaled(40000)}) {
        const auto named = [](const std::string& directory, std::size_t index) {
            auto name = "f" + std::to_string(index);
            return directory + "/" + name + std::string(255 - name.size(), 'x');
        };
        const auto together = measure(root, {std::to_string(count) + " 255-byte names in one directory, built",
                                             [&](LayerWriter& layer) {
                                                 for (std::size_t i = 0; i < count; ++i) layer.file(named("d", i));
                                             },
                                             {},
                                             true});
        const auto spread = measure(root, {std::to_string(count) + " 255-byte names, 100 to a directory, built",
                                           [&](LayerWriter& layer) {
                                               for (std::size_t i = 0; i < count; ++i)
                                                   layer.file(named(numbered("d", i / 100), i));
                                           },
                                           {},
                                           true});
        met = judge("one directory's names", together, spread, 3) && together.error.empty() && met;
    }

    // Guessing at a compression, libarchive once read such a stream into memory whole before the
    // count of what is decompressed began.
    const auto streamMiB = scaled(1024);
    const auto guessed = measure(root, {"a " + std::to_string(streamMiB) + " MiB stream that begins like a gzip header",
                                        {},
                                        {},
                                        false,
                                        [&](const fs::path& blob) {
                                            struct archive* archive = archive_write_new();
                                            archive_write_set_format_raw(archive);
                                            archive_write_add_filter_zstd(archive);
                                            archive_write_open_filename(archive, blob.c_str());
                                            archive_entry* entry = archive_entry_new();
                                            archive_entry_set_pathname(entry, "stream");
                                            archive_entry_set_filetype(entry, AE_IFREG);
                                            archive_write_header(archive, entry);
                                            archive_entry_free(entry);
                                            // The flag 0x08: a file name follows, to its NUL.
                                            archive_write_data(archive, "\x1f\x8b\x08\x08\0\0\0\0\0\3", 10);
                                            const std::string name(1 << 20, 'a');
                                            for (std::size_t written = 0; written < streamMiB; ++written) {
                                                archive_write_data(archive, name.data(), name.size());
                                            }
                                            archive_write_close(archive);
                                            archive_write_free(archive);
                                        }});
    const bool refusedInTime = !guessed.error.empty() && guessed.seconds <= 2 && guessed.peakMiB <= 128;
    std::printf(
        "  a stream read ahead of the count: %.2f s, %.1f MiB peak (goal: refused within 2 s and 128 MiB) %s\n\n",
        guessed.seconds, guessed.peakMiB, refusedInTime ? "met" : "NOT MET");
    met = refusedInTime && met;

    fs::remove_all(root);
    std::printf("%s\n", met ? "all goals met" : "a goal was NOT MET");
    return met ? 0 : 1;
}
