#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Runtime/VirtualMachine/BootLog.hpp"
#include "Runtime/VirtualMachine/QemuVirtualMachine.hpp"
#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/Text.hpp"
#include "TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nz::BootLog;

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<std::string> lines(const fs::path& path, bool* read = nullptr) {
    std::vector<std::string> result;
    const bool ok = BootLog::visitLines(path, [&](std::size_t index, std::string&& line) {
        EXPECT_EQ(index, result.size());
        result.push_back(std::move(line));
    });
    if (read) *read = ok;
    return result;
}

TEST(BootLogIntegrationTests, StopsGrowingAtTheLimitWithoutSplittingACharacter) {
    const nz::test::TemporaryDirectory directory;
    const auto path = directory / "boot.log";
    {
        BootLog log(path);
        log.append("started\n");
        const std::string chunk(4096 * 3 + 1, 'a');  // an odd length: later "é" straddle the limit
        std::string accented;
        for (int index = 0; index < 4096; ++index) accented += "é";
        for (std::uint64_t written = 0; written < 2 * BootLog::limit; written += chunk.size() + accented.size()) {
            log.append(chunk);
            log.append(accented);
        }
    }
    const auto text = readFile(path);
    EXPECT_LE(text.size(), BootLog::limit);
    EXPECT_GE(text.size(), BootLog::limit - 1);
    EXPECT_TRUE(nz::isValidUTF8(text));
    // Reopened (the next boot of the same container), it stays full.
    BootLog(path).append("more\n");
    EXPECT_EQ(readFile(path).size(), text.size());
    EXPECT_EQ(lines(path).front(), "started");
}

TEST(BootLogIntegrationTests, RefusesALinkOrAFifoInPlaceOfTheLog) {
    const nz::test::TemporaryDirectory directory;
    const auto target = directory / "target";
    std::ofstream(target) << "user's file\n";
    fs::create_symlink(target, directory / "linked.log");
    EXPECT_THROW(BootLog(directory / "linked.log"), nz::VirtualMachineError);
    ASSERT_EQ(::mkfifo((directory / "fifo.log").c_str(), 0600), 0);
    EXPECT_THROW(BootLog(directory / "fifo.log"), nz::VirtualMachineError);
    bool read = true;
    EXPECT_TRUE(lines(directory / "fifo.log", &read).empty());
    EXPECT_FALSE(read);
    EXPECT_EQ(readFile(target), "user's file\n");
}

// The guest writes what it likes: each maximal ill-formed sequence reads as one U+FFFD, and the
// lines around it, and the rest of its own line, are kept.
TEST(BootLogIntegrationTests, UndecodableBytesReadAsReplacementCharacters) {
    const nz::test::TemporaryDirectory directory;
    const auto path = directory / "boot.log";
    const std::string chunkEdge(65534, 'x');  // a broken sequence across the reader's 64 KiB chunks
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"ok\nstray \xff byte\nlast\n", {"ok", "stray \uFFFD byte", "last"}},
        {"overlong \xc0\xaf and \xe0\x80\xaf\n", {"overlong \uFFFD\uFFFD and \uFFFD\uFFFD\uFFFD"}},
        {"surrogate \xed\xa0\x80, beyond \xf4\x90\x80\x80\n",
         {"surrogate \uFFFD\uFFFD\uFFFD, beyond \uFFFD\uFFFD\uFFFD\uFFFD"}},
        {"cut \xe2\x82\nnext", {"cut \uFFFD", "next"}},
        {"ends in a cut \xf0\x9f\x98", {"ends in a cut \uFFFD"}},
        {"\x80\r\n\xc2\n", {"\uFFFD", "\uFFFD"}},
        {chunkEdge + "\xe2\x82\xac\xff\n", {chunkEdge + "€\uFFFD"}},
    };
    for (const auto& [text, expected] : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        bool read = false;
        EXPECT_EQ(lines(path, &read), expected) << text.substr(0, 40);
        EXPECT_TRUE(read);
    }
}

// A log that grew past the limit elsewhere: only its end is read, from the first whole line.
TEST(BootLogIntegrationTests, ReadsOnlyTheLastLimitOfALargerLog) {
    const nz::test::TemporaryDirectory directory;
    const auto path = directory / "boot.log";
    {
        std::ofstream file(path, std::ios::binary);
        file << "\xff not text, long before the end\n";
        const std::string line = "0123456789abcdef\r\n";  // 18 bytes: the limit falls inside a line
        for (std::uint64_t written = 0; written < 3 * BootLog::limit; written += line.size()) file << line;
        file << "last words\r\n";
    }
    bool read = false;
    const auto result = lines(path, &read);
    EXPECT_TRUE(read);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result.front(), "0123456789abcdef");
    EXPECT_EQ(result.back(), "last words");
    EXPECT_LE(result.size(), BootLog::limit / 18 + 1);
    EXPECT_GE(result.size(), BootLog::limit / 18 - 1);
}

// A console that never stops: qemu's standard output is drained and the log stays at the limit.
TEST(BootLogIntegrationTests, AConsoleThatNeverStopsIsDrainedIntoABoundedLog) {
    const nz::test::TemporaryDirectory directory;
    const auto flood = directory / "flooding-qemu";
    std::ofstream(flood) << "#!/bin/sh\nhead -c 16777216 /dev/zero | tr '\\0' 'x'\necho finished >&2\n";
    fs::permissions(flood, fs::perms::owner_all);
    nz::VirtualMachineConfiguration configuration;
    configuration.bootLog = directory / "boot.log";
    const auto machine = nz::QemuVirtualMachine::launch(configuration, {flood.string(), false, 0});
    // Output left unread would block the writer for good.
    ASSERT_TRUE(machine->waitUntilExit(60s).has_value());
    EXPECT_EQ(fs::file_size(configuration.bootLog), BootLog::limit);
    EXPECT_EQ(machine->diagnostics(), "finished\n");
}

}  // namespace
