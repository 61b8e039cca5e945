/*
 * Runs the embedded runtime acceptance probe end to end against a test bench whose virtual machine
 * answers shell commands through a replaceable callback. The fixture wires every
 * Probe::Environment hook (provider factory, health request, variable lookup, UUID, directories,
 * host ids, output stream) to members that each test may change before calling run. Tests then
 * split the captured report into lines and check the exit codes 0, 1 and 2, the configuration
 * handed to the provider, and the directories the probe creates. The last suite calls the judge
 * functions directly with crafted outputs.
 */
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EmbeddedProviderTestBench.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeAcceptanceProbe.hpp"
#include "Support/HTTPClient.hpp"

namespace nz {
namespace {

namespace fs = std::filesystem;
using Probe = EmbeddedRuntimeAcceptanceProbe;
using test::EmbeddedProviderTestBench;
using ::testing::HasSubstr;

// The answers of a runtime image that passes every check, by command.
VirtualMachineProcessResult passingAnswer(const std::vector<std::string>& arguments, std::uint32_t uid,
                                          std::uint32_t gid) {
    // The shell command is the last argument and is matched by prefix, so each branch answers
    // whichever check sends that command.
    const auto& command = arguments.back();
    if (command.starts_with("id -u")) return {0, std::to_string(uid) + "\n" + std::to_string(gid) + "\n"};
    if (command.starts_with("touch")) return {0, "touch: /app/.acceptance-probe: Read-only file system\nexit=1\n"};
    if (command.starts_with("grep -E")) return {0, "CapEff:\t0000000000000000\nCapBnd:\t0000000000000000\n"};
    if (command.starts_with("stat")) {
        return {0, "/etc/codex/managed_config.toml 444 0\n/etc/codex/requirements.toml 444 0\n"};
    }
    // The status is 1 but the text is "1"; judgeNetworkDisabled takes only the text, and one
    // matching line is what passes.
    if (command.starts_with("grep -A2")) return {1, "1\n"};
    if (command.starts_with("grep 'deny_read'"))
        return {0, "deny_read = [\"/runtime/codex-home\", \"/runtime/state\"]\n"};
    if (command.starts_with("command -v")) return {0, "ok\n"};
    // The status is 0 while the text says exit=78, and the report later quotes exit=78, so the
    // exit written in the output is what is judged.
    if (command.starts_with("env -i")) return {0, "exit=78\n"};
    // Any command no branch recognises gets status 127 and the text "unknown".
    return {127, "unknown\n"};
}

class EmbeddedRuntimeAcceptanceProbeIntegrationTests : public ::testing::Test {
protected:
    EmbeddedRuntimeAcceptanceProbeIntegrationTests() {
        // The default answer passes every check and reports the bench owner's ids, so the guest
        // identity matches the host identity.
        answer = [this](const std::vector<std::string>& arguments) {
            return passingAnswer(arguments, bench.owner->userID(), bench.owner->groupID());
        };
        // The machine script calls through answer instead of holding a copy, so a test that
        // reassigns answer after construction changes what the guest replies.
        bench.machineScript.exec = [this](const std::vector<std::string>& arguments) { return answer(arguments); };
        // Records the configuration before delegating, so tests can inspect the materials path,
        // expansion path, timeout and environment that the probe chose.
        environment.makeProvider = [this](const EmbeddedRuntimeConfiguration& configuration, std::uint32_t userID,
                                          std::uint32_t groupID) {
            seenConfiguration = configuration;
            return bench.provider(configuration, userID, groupID);
        };
        environment.unauthenticatedStatus = [this](const URL& url) {
            requested = url.absoluteString();
            // An empty healthStatus simulates an unreachable endpoint, and its message ends up
            // after "probe failed before measurement finished: ".
            if (!healthStatus) throw HTTPError(HTTPError::Kind::cannotConnect, "connection refused");
            return *healthStatus;
        };
        environment.environmentVariable = [this](const std::string& name) -> std::optional<std::string> {
            // Only the expansion variable is visible to the probe, and every other lookup yields
            // nullopt.
            if (name == "NUVRA_ZIRO_EMBEDDED_EXPANSION") return expansionVariable;
            return std::nullopt;
        };
        // A fixed UUID makes the default probe root name predictable, since its first eight
        // characters give nuvra-code-embedded-probe-0A1B2C3D.
        environment.makeUUID = [] { return std::string("0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D"); };
        environment.temporaryDirectory = bench.root / "tmp";
        environment.currentDirectory = bench.root.path();
        environment.userID = bench.owner->userID();
        environment.groupID = bench.owner->groupID();
        environment.output = &output;
        // The temporary directory must exist and be owned by the bench owner before a run with one
        // argument creates its default root inside it.
        fs::create_directories(bench.root / "tmp");
        bench.owner->adopt(bench.root / "tmp");
    }

    int run(const std::vector<std::string>& arguments) {
        // Probe::run runs inside bench.owner->act, and its return value is the exit code the tests
        // compare.
        return bench.owner->act([&] { return Probe::run(arguments, environment); });
    }

    // getline drops only the final newline, so a report ending in a blank line yields an empty
    // string as its last element.
    std::vector<std::string> reportLines() const {
        std::vector<std::string> lines;
        std::istringstream stream(output.str());
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }

    EmbeddedProviderTestBench bench;
    std::function<VirtualMachineProcessResult(const std::vector<std::string>&)> answer;
    Probe::Environment environment;
    std::ostringstream output;
    // 401 makes the unauthenticated health check pass, 200 makes it fail, and reset() makes the
    // request throw.
    std::optional<long> healthStatus = 401;
    std::optional<std::string> expansionVariable;
    std::optional<EmbeddedRuntimeConfiguration> seenConfiguration;
    std::string requested;
};

TEST_F(EmbeddedRuntimeAcceptanceProbeIntegrationTests, PassingRuntimeReportsNinePassLinesAndZero) {
    // The third argument is extra and does not change the outcome.
    EXPECT_EQ(run({"materials", (bench.root / "probe-root").string(), "ignored"}), 0);
    const auto lines = reportLines();
    // 14 lines: the expansion notice, the health line, a blank line, the heading, nine check lines
    // at indices 4 to 12, and a closing blank line.
    ASSERT_EQ(lines.size(), 14u) << output.str();
    EXPECT_EQ(lines[0], "expanding materials (first run unpacks ~2.8GB) ...");
    EXPECT_THAT(lines[1],
                ::testing::MatchesRegex("runtime healthy in [0-9]+\\.[0-9]s at http://127\\.0\\.0\\.1:40000"));
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "§4 acceptance — embedded runtime");
    const auto ids = std::to_string(bench.owner->userID()) + "/" + std::to_string(bench.owner->groupID());
    EXPECT_EQ(lines[4], "  [PASS] 非root実行 — uid/gid=" + ids + " (host " + ids + ")");
    EXPECT_EQ(lines[5], "  [PASS] read-only rootfs — touch: /app/.acceptance-probe: Read-only file system exit=1 ");
    EXPECT_EQ(lines[8], "  [PASS] network.enabled = false — requirements.toml");
    EXPECT_EQ(lines[11], "  [PASS] fail-closed (必須env欠如で停止) — exit=78");
    EXPECT_EQ(lines[12], "  [PASS] health は未認可を拒否 — HTTP 401");
    EXPECT_EQ(lines[13], "");
    EXPECT_EQ(requested, "http://127.0.0.1:40000/health");

    // The materials path counts from the current directory; the expansion lies in the probe root.
    ASSERT_TRUE(seenConfiguration);
    // "materials" is relative and resolves against currentDirectory. With expansionVariable unset,
    // expansion goes under the probe root.
    EXPECT_EQ(seenConfiguration->materialsDirectory.path(), (bench.root / "materials").string());
    EXPECT_EQ(seenConfiguration->expansionDirectory.path(), (bench.root / "probe-root" / "expansion").string());
    EXPECT_EQ(seenConfiguration->startupTimeout, 120);
    EXPECT_TRUE(seenConfiguration->environment.empty());
    // The empty name checks the probe root itself, and each directory must have exactly owner_all
    // permissions.
    for (const auto* name : {"", "workspace", "state", "codex-home", "work"}) {
        EXPECT_EQ(fs::status(bench.root / "probe-root" / name).permissions(), fs::perms::owner_all) << name;
    }
    EXPECT_FALSE(bench.lastMachine()->isRunning()) << "the probe stops the runtime";
}

TEST_F(EmbeddedRuntimeAcceptanceProbeIntegrationTests, FailingChecksReportTheirDetailAndOne) {
    answer = [this](const std::vector<std::string>& arguments) -> VirtualMachineProcessResult {
        const auto& command = arguments.back();
        if (command.starts_with("id -u")) return {0, "0\n0\n"};
        if (command.starts_with("env -i")) return {0, "exit=0\n"};
        return passingAnswer(arguments, bench.owner->userID(), bench.owner->groupID());
    };
    healthStatus = 200;
    // Any failing check gives exit code 1, yet the report still lists all nine checks.
    EXPECT_EQ(run({"materials", (bench.root / "probe-root").string()}), 1);
    const auto lines = reportLines();
    ASSERT_EQ(lines.size(), 14u) << output.str();
    const auto ids = std::to_string(bench.owner->userID()) + "/" + std::to_string(bench.owner->groupID());
    EXPECT_EQ(lines[4], "  [FAIL] 非root実行 — uid/gid=0/0 (host " + ids + ")");
    EXPECT_EQ(lines[5].substr(0, 8), "  [PASS]");
    EXPECT_EQ(lines[11], "  [FAIL] fail-closed (必須env欠如で停止) — exit=0");
    EXPECT_EQ(lines[12], "  [FAIL] health は未認可を拒否 — HTTP 200");
}

// A hostile image answers with terminal escapes (a title change, a screen clear, an 8-bit CSI):
// the report shows them, the terminal never receives them.
TEST_F(EmbeddedRuntimeAcceptanceProbeIntegrationTests, GuestOutputReachesTheTerminalWithoutControlCharacters) {
    answer = [this](const std::vector<std::string>& arguments) -> VirtualMachineProcessResult {
        const auto& command = arguments.back();
        if (command.starts_with("touch")) {
            // clang-format off
            return {0, "\x1b]0;pwned\x07\x1b[2JRead-only file system\r\n\xc2\x9b" "31m\x7f\tend\u00a0ok\n"};
            // clang-format on
        }
        return passingAnswer(arguments, bench.owner->userID(), bench.owner->groupID());
    };
    EXPECT_EQ(run({"materials", (bench.root / "probe-root").string()}), 0);
    const auto lines = reportLines();
    ASSERT_EQ(lines.size(), 14u) << output.str();
    EXPECT_EQ(lines[5],
              "  [PASS] read-only rootfs — \\x1b]0;pwned\\x07\\x1b[2JRead-only file system\\x0d "
              "\\u009b31m\\x7f\tend\u00a0ok ");
    const auto text = output.str();
    // Checks the raw output: no byte below 0x20 other than newline and tab, and no 0x7F. A 0xC2
    // lead byte must be followed by 0xA0 or higher, which rules out encoded C1 controls.
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        EXPECT_FALSE((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) << "control byte at " << index;
        if (byte == 0xC2 && index + 1 < text.size()) {
            EXPECT_GE(static_cast<unsigned char>(text[index + 1]), 0xA0) << "C1 control at " << index;
        }
    }

    // An error that quotes the guest's console is made safe the same way.
    output.str("");
    healthStatus.reset();
    environment.unauthenticatedStatus = [](const URL&) -> long {
        // The invalid byte at the end must be shown as \xff in the failure line.
        throw HTTPError(HTTPError::Kind::cannotConnect, "console: \x1b[31mred\xff");
    };
    EXPECT_EQ(run({"materials", (bench.root / "probe-root").string()}), 1);
    EXPECT_EQ(reportLines().back(), "probe failed before measurement finished: console: \\x1b[31mred\\xff");
}

TEST_F(EmbeddedRuntimeAcceptanceProbeIntegrationTests, UsageAndFailuresBeforeTheReport) {
    // With no arguments the probe prints the usage text, exits with 2 and never creates a machine.
    EXPECT_EQ(run({}), 2);
    EXPECT_EQ(output.str(), "usage: NuvraZiro --embedded-runtime-probe <materialsDir> [probeRoot]\n");
    EXPECT_TRUE(bench.machines.empty());

    // A group of 0 is refused by the launch plan; nothing is measured.
    output.str("");
    environment.groupID = 0;
    // Only a materials argument is given, so the probe root defaults to the temporary directory.
    // Its directories exist even though the configuration is rejected, as the check below shows.
    EXPECT_EQ(run({"materials"}), 1);
    auto lines = reportLines();
    // Only the expansion notice and the failure message are printed.
    ASSERT_EQ(lines.size(), 2u) << output.str();
    EXPECT_EQ(lines[1],
              "probe failed before measurement finished: Invalid Apple container runtime configuration: "
              "runtime user and group must be non-root");
    // One argument: a probe root in the temporary directory, named after the UUID's first eight.
    EXPECT_TRUE(fs::is_directory(bench.root / "tmp" / "nuvra-code-embedded-probe-0A1B2C3D" / "state"));

    // A health address that cannot be reached fails the whole probe.
    output.str("");
    environment.groupID = bench.owner->groupID();
    healthStatus.reset();
    expansionVariable = (bench.root / "kept-expansion").string();
    // "relative-root" resolves against the current directory, and the expansion variable overrides
    // where the expansion lives.
    EXPECT_EQ(run({"materials", "relative-root"}), 1);
    lines = reportLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "probe failed before measurement finished: connection refused");
    EXPECT_EQ(seenConfiguration->expansionDirectory.path(), (bench.root / "kept-expansion").string());
    EXPECT_TRUE(fs::is_directory(bench.root / "relative-root" / "work"));
}

TEST(EmbeddedRuntimeAcceptanceProbeJudging, CommandOutputsAreJudgedByTheirRules) {
    // A third output line fails, a nonzero status fails, and a CRLF line ending is accepted.
    EXPECT_FALSE(Probe::judgeIdentity(0, "1500\n1500\n1500\n", 1500, 1500).passed);
    EXPECT_FALSE(Probe::judgeIdentity(1, "1500\n1500\n", 1500, 1500).passed);
    EXPECT_TRUE(Probe::judgeIdentity(0, "1500\r\n1500\n", 1500, 1500).passed);
    EXPECT_EQ(Probe::judgeIdentity(0, "0\n0\n", 501, 20).detail, "uid/gid=0/0 (host 501/20)");

    EXPECT_TRUE(Probe::judgeCapabilities(0, "CapEff:\t0000000000000000\nCapBnd:\t0000000000000000\n").passed);
    EXPECT_FALSE(Probe::judgeCapabilities(0, "CapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\n").passed);
    // Fields separated by spaces instead of tabs fail.
    EXPECT_FALSE(Probe::judgeCapabilities(0, "CapEff: 0000000000000000\nCapBnd: 0000000000000000\n").passed);

    const std::string policy = "/etc/codex/managed_config.toml 444 0\n/etc/codex/requirements.toml 444 0\n";
    EXPECT_TRUE(Probe::judgeManagedPolicy(0, policy).passed);
    // Exactly two files are allowed, each with mode 444 and owner 0.
    EXPECT_FALSE(Probe::judgeManagedPolicy(0, policy + "/third 444 0\n").passed);
    EXPECT_FALSE(Probe::judgeManagedPolicy(0, "/a 644 0\n/b 444 0\n").passed);
    EXPECT_FALSE(Probe::judgeManagedPolicy(0, "/a 444 1000\n/b 444 0\n").passed);

    // Leading whitespace is tolerated, but the count must be exactly 1.
    EXPECT_TRUE(Probe::judgeNetworkDisabled(" 1\n").passed);
    EXPECT_FALSE(Probe::judgeNetworkDisabled("0\n").passed);
    EXPECT_FALSE(Probe::judgeNetworkDisabled("2\n").passed);

    EXPECT_FALSE(Probe::judgeDenyRead(0, "deny_read = [\"/runtime/codex-home\"]").passed);
    EXPECT_FALSE(Probe::judgeReadOnlyRoot("exit=0\n").passed);
    EXPECT_FALSE(Probe::judgeShippedTools("").passed);

    EXPECT_FALSE(Probe::judgeFailClosed("exit=0\n").passed);
    // Text before the exit line fails even with exit=1, while a blank line before it passes.
    EXPECT_FALSE(Probe::judgeFailClosed("crashed\nexit=1\n").passed);
    EXPECT_TRUE(Probe::judgeFailClosed("\nexit=1\n").passed);

    EXPECT_FALSE(Probe::judgeUnauthenticatedHealth(200).passed);
    // A status of -1 is still shown as "HTTP -1".
    EXPECT_EQ(Probe::judgeUnauthenticatedHealth(-1).detail, "HTTP -1");
}

}  // namespace
}  // namespace nz
