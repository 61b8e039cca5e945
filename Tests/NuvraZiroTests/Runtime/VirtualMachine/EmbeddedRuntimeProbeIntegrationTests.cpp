/*
 * Runs the built application's embedded runtime probe twice as a subprocess and checks both its
 * report and the files it leaves behind. SetUp copies the test materials into a temporary
 * directory and builds the file owner there. probe then starts the application with a minimal
 * environment rooted in that directory, going through setpriv when the owner switches identity.
 * The first run must expand its own copy of the runtime. The second run is pointed at that
 * expansion and must pass the same checks without touching it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "RuntimeFileOwner.hpp"
#include "Support/Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "TestPaths.hpp"

namespace {

namespace fs = std::filesystem;

struct ProbeRun {
    nz::Subprocess::Termination termination;
    std::string output;
};

// Counts the non-overlapping matches of pattern in text by walking a regex iterator from the start
// to its end.
int count(const std::string& text, const std::regex& pattern) {
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

// The application's acceptance probe against the real virtual machine booted from the test
// materials, run by a non-root user as on a desktop (as root, CI switches to a runtime user).
class EmbeddedRuntimeProbeIntegrationTests : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(nz::test::embeddedMaterialsDirectory(), directory_ / "materials");
        fs::create_directories(directory_ / "home");
        owner_.emplace(directory_.path());
    }

    // The command is always the application, its probe flag, the materials and the root; only root
    // and the optional expansion vary between runs.
    ProbeRun probe(const fs::path& root, std::optional<fs::path> expansion) const {
        nz::Subprocess::Options options;
        const auto application = (nz::test::binaryDirectory() / "bin/NuvraZiro").string();
        std::vector<std::string> arguments{"--embedded-runtime-probe", (directory_ / "materials").string(),
                                           root.string()};
        // setpriv takes on the owner's user and group, clears the supplementary groups and then
        // runs the application with the same arguments.
        if (owner_->switchesIdentity()) {
            options.executablePath = "/usr/bin/setpriv";
            options.arguments = {"--reuid=" + std::to_string(owner_->userID()),
                                 "--regid=" + std::to_string(owner_->groupID()), "--clear-groups", application};
            options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        } else {
            options.executablePath = application;
            options.arguments = arguments;
        }
        // The child sees only these variables, and HOME and TMPDIR both point into the temporary
        // home.
        options.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                               {"HOME", (directory_ / "home").string()},
                               {"TMPDIR", (directory_ / "home").string()}};
        if (expansion) options.environment["NUVRA_ZIRO_EMBEDDED_EXPANSION"] = expansion->string();
        const auto result = nz::Subprocess::run(options);
        // Standard output comes before standard error in the joined text that the assertions
        // search.
        return {result.termination, result.standardOutput + result.standardError};
    }

    nz::test::TemporaryDirectory directory_{"nz-embedded-probe"};
    std::optional<nz::test::RuntimeFileOwner> owner_;
};

TEST_F(EmbeddedRuntimeProbeIntegrationTests, PassesEveryCheckAndReusesAKeptExpansion) {
    // Matches one check per line: a newline, two spaces, [PASS], a name, an em dash and a detail;
    // each run must print nine such lines.
    const std::regex passLine("\n  \\[PASS\\] [^\n]+ — [^\n]*");
    const std::regex failLine("\\[FAIL\\]");

    const auto first = probe(directory_ / "first", std::nullopt);
    EXPECT_EQ(first.termination, nz::Subprocess::Termination{}) << first.output;
    EXPECT_EQ(count(first.output, passLine), 9) << first.output;
    EXPECT_EQ(count(first.output, failLine), 0) << first.output;
    EXPECT_NE(first.output.find("runtime healthy in "), std::string::npos) << first.output;

    const auto expansion = directory_ / "first/expansion";
    const auto stamp = expansion / "expansion-stamp.json";
    ASSERT_TRUE(fs::exists(stamp)) << first.output;
    const auto stamped = fs::last_write_time(stamp);
    const auto rootfsWritten = fs::last_write_time(expansion / "rootfs.ext4");

    const auto second = probe(directory_ / "second", expansion);
    EXPECT_EQ(second.termination, nz::Subprocess::Termination{}) << second.output;
    EXPECT_EQ(count(second.output, passLine), 9) << second.output;
    EXPECT_EQ(count(second.output, failLine), 0) << second.output;
    // Reused, not expanded again: the stamp and the root file system are untouched, and the
    // second root holds no expansion of its own.
    EXPECT_EQ(fs::last_write_time(stamp), stamped);
    EXPECT_EQ(fs::last_write_time(expansion / "rootfs.ext4"), rootfsWritten);
    EXPECT_FALSE(fs::exists(directory_ / "second/expansion"));
    EXPECT_TRUE(fs::is_directory(directory_ / "second/workspace"));
}

}  // namespace
