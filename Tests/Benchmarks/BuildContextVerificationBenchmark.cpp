// Verifies a generated build context of about 256 MiB over a few hundred files and compares the
// throughput with sha256sum over the same files (warm page cache, best of several rounds).
//
//   NuvraZiroBuildContextBenchmark [total MiB = 256] [files = 300] [rounds = 5]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Runtime/Container/Installer/RuntimeBuildContextVerifier.hpp"

namespace fs = std::filesystem;

// The environment of this process, passed unchanged to the sha256sum child.
extern char** environ;

namespace {

void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Fills the buffer in steps of 8 bytes, advancing a 64-bit xorshift state once per step. A short
// final step uses only the low bytes of the state. The state is passed by reference, so successive
// files get different contents.
std::string pseudoRandomBytes(std::size_t size, std::uint64_t& state) {
    std::string bytes(size, '\0');
    for (std::size_t offset = 0; offset < size; offset += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const auto chunk = std::min<std::size_t>(8, size - offset);
        for (std::size_t index = 0; index < chunk; ++index)
            bytes[offset + index] = static_cast<char>(state >> (8 * index));
    }
    return bytes;
}

// Runs sha256sum over the files inside the context directory, its output going to outputPath.
double runSha256sum(const fs::path& context, const std::vector<std::string>& files, const fs::path& outputPath) {
    // "--" keeps any file name starting with '-' from being read as an option.
    std::vector<std::string> arguments = {"sha256sum", "--"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes into outputPath, truncated each round, so only the last
    // round's listing stays for the manifest.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child runs inside the context directory, so the relative names in files resolve there
    // and appear in the output as relative paths.
    posix_spawn_file_actions_addchdir_np(&actions, context.c_str());
    const auto started = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "sha256sum", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::cerr << "cannot run sha256sum\n";
        std::exit(1);
    }
    int status = 0;
    // Retries until waitpid reports the child, since an interrupted wait returns -1.
    while (waitpid(child, &status, 0) < 0) {
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "sha256sum failed\n";
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t totalMiB = argc > 1 ? std::stoul(argv[1]) : 256;
    const std::size_t fileCount = argc > 2 ? std::stoul(argv[2]) : 300;
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;

    const char* temporaryBase = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp fills in the six X characters in place,
    // so pattern then holds the real directory name.
    std::string pattern = std::string(temporaryBase && *temporaryBase ? temporaryBase : "/tmp") + "/nz-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "cannot create a temporary directory\n";
        return 1;
    }
    const fs::path work = pattern;
    const fs::path context = work / "ContainerRuntime";

    // The six small fixed files go first in the list, so they are hashed, counted and listed in
    // the manifest along with the blobs.
    std::vector<std::string> files = {"desktop/Runtime/Containerfile",
                                      "desktop/Runtime/container-entrypoint.sh",
                                      "package.json",
                                      "package-lock.json",
                                      "desktop/Runtime/tools/package.json",
                                      "desktop/Runtime/tools/package-lock.json"};
    writeFile(context / files[0], "FROM scratch\n");
    writeFile(context / files[1], "#!/bin/sh\nexec true\n");
    const auto lockfile = [](const std::string& name) {
        return R"({"name":")" + name + R"(","version":"1.0.0","lockfileVersion":3,"packages":{}})";
    };
    writeFile(context / files[2], R"({"name":"runtime","version":"1.0.0"})");
    writeFile(context / files[3], lockfile("runtime"));
    writeFile(context / files[4], R"({"name":"tools","version":"1.0.0"})");
    writeFile(context / files[5], lockfile("tools"));

    // Sizes vary from half to one and a half times the mean, over a few directories.
    const std::size_t totalBytes = totalMiB << 20;
    // The single generator state used for every blob size and every blob's contents.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    std::size_t written = 0;
    for (std::size_t index = 0; index < fileCount; ++index) {
        const std::size_t remaining = totalBytes - written;
        // Spreads what is left evenly over the files still to write. Inside the loop fileCount -
        // index is at least 1, so this never divides by zero.
        const std::size_t mean = remaining / (fileCount - index);
        // A size from mean/2 to mean/2 + mean. For example, with 100 MiB left over 10 files, mean
        // is 10 MiB and size falls in 5 to 15 MiB. The last file takes exactly what remains.
        const std::size_t size = index + 1 == fileCount ? remaining : mean / 2 + (state % (mean + 1));
        std::ostringstream name;
        // Blobs are spread over eight directories, layers/0 to layers/7, by index.
        name << "layers/" << index % 8 << "/blob-" << index << ".bin";
        files.push_back(name.str());
        // Capped at remaining, so after earlier files run over their mean a later file can be
        // short or empty, but the total never exceeds totalBytes.
        writeFile(context / name.str(), pseudoRandomBytes(std::min(size, remaining), state));
        written += std::min(size, remaining);
    }
    std::uint64_t bytes = 0;
    // The real byte count on disk, including the six small files. The manifest is written later
    // and is not counted.
    for (const auto& file : files) bytes += fs::file_size(context / file);

    // The manifest comes from sha256sum itself, sorted by path in byte order.
    const fs::path output = work / "sha256sum.out";
    // Starts far above any real time, so the first round always sets the best time.
    double sha256sumBest = 1e100;
    for (int round = 0; round < rounds; ++round)
        sha256sumBest = std::min(sha256sumBest, runSha256sum(context, files, output));
    std::vector<std::string> lines;
    {
        std::ifstream stream(output);
        for (std::string line; std::getline(stream, line);) lines.push_back(line + "\n");
    }
    // Skips the 64 hex digest characters and the two separator characters of each sha256sum line,
    // so lines are sorted by path in byte order.
    std::sort(lines.begin(), lines.end(),
              [](const std::string& a, const std::string& b) { return a.substr(66) < b.substr(66); });
    std::string manifest;
    for (const auto& line : lines) manifest += line;
    // Written after sha256sum has run, so the manifest does not list itself.
    writeFile(context / std::string(nz::RuntimeBuildContextVerifier::manifestName), manifest);

    const nz::RuntimeBuildContextVerifier verifier(nz::URL::fileURL(context.string(), true));
    double verifierBest = 1e100;
    // Runs one extra round and drops the first (round 0), so only warm-cache times count toward
    // the best.
    for (int round = 0; round < rounds + 1; ++round) {  // the first round also warms the cache
        const auto started = std::chrono::steady_clock::now();
        try {
            verifier.validateBuildContext();
        } catch (const std::exception& error) {
            std::cerr << "verification failed: " << error.what() << "\n";
            // Removes the temporary tree before the failing exit.
            fs::remove_all(work);
            return 1;
        }
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (round > 0) verifierBest = std::min(verifierBest, seconds);
    }
    fs::remove_all(work);

    // 1 << 20 bytes per MiB.
    const double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("context: %.1f MiB in %zu files, best of %d rounds\n", mib, files.size(), rounds);
    std::printf("verification: %8.1f MiB/s (%.3f s)\n", mib / verifierBest, verifierBest);
    std::printf("sha256sum:    %8.1f MiB/s (%.3f s)\n", mib / sha256sumBest, sha256sumBest);
    // Above 1 means verification was faster. For example, sha256sum at 0.50 s and verification at
    // 0.40 s gives 1.25.
    std::printf("ratio (verification / sha256sum): %.2f\n", sha256sumBest / verifierBest);
    return 0;
}
