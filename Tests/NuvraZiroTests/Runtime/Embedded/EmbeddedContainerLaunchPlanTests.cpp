/*
 * Tests EmbeddedContainerLaunchPlan::make and containerConfiguration as pure transformations, with
 * no machine or files involved. The configuration() and runtime() helpers build a valid baseline.
 * planOf() and failure() wrap make() for the success and failure paths. The rules test changes one
 * input per case to find which check fires first and where each bound lies. The other two tests
 * compare a complete plan, and the container configuration built from it, field by field.
 */
#include <gtest/gtest.h>

#include "DescribedErrorPrinting.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Embedded/EmbeddedContainerLaunchPlan.hpp"
#include "ThrownError.hpp"

namespace nz {
namespace {

using test::thrownError;

// Baseline input that passes every rule. Each rule case copies it and changes one field, so a
// failure can be traced to that change alone.
EmbeddedRuntimeConfiguration configuration() {
    EmbeddedRuntimeConfiguration value;
    value.materialsDirectory = URL::fileURL("/opt/materials", true);
    value.expansionDirectory = URL::fileURL("/var/expansion", true);
    value.workspaceDirectory = URL::fileURL("/home/u/repo", true);
    value.stateDirectory = URL::fileURL("/home/u/state", true);
    value.codexHomeDirectory = URL::fileURL("/home/u/codex", true);
    value.workDirectory = URL::fileURL("/home/u/work", true);
    // The plan must not pass this value into the container environment; the environment test
    // checks every value against it.
    value.environment = {{"GH_TOKEN", "ghp_secret"}};
    value.deliveryMode = CommercialDeliveryMode::mergeMain;
    value.updatesLocalMain = true;
    value.cpuCount = 2;
    value.memoryLimitGigabytes = 4;
    value.openFileSoftLimit = 1024;
    value.openFileHardLimit = 4096;
    return value;
}

// The image environment holds one key that the contract overrides (HOST), a value with several
// '=', an entry with no '=', a repeated key, and a key that also appears in the configuration's
// environment, so each merge rule has input to act on.
ExpandedEmbeddedRuntime runtime() {
    return {"id",
            "registry.test/runtime:1",
            {"/bin/runtime", "--serve"},
            {"HOST=10.0.0.1", "EXTRA=a=b=c", "NOEQUALS", "EXTRA=second", "GH_TOKEN=from-image"},
            "/image/dir"};
}

// The defaults pass every rule. A case overrides only the fields it names, for example {.token =
// ".token"}, and keeps the other defaults.
struct Arguments {
    std::string identifier = "nz-embedded-1";
    std::string token = "token.json";
    std::string credential = "credential.json";
    std::uint32_t uid = 501;
    std::uint32_t gid = 20;
};

// The plan of container "nz-1" for user 501, group 20.
EmbeddedContainerLaunchPlan planOf(const EmbeddedRuntimeConfiguration& value, const std::string& tokenFile = "t",
                                   const std::string& credentialFile = "c") {
    // Assumes the configuration is valid; any error thrown here fails the calling test.
    return EmbeddedContainerLaunchPlan::make({
        .configuration = value,
        .runtime = runtime(),
        .containerIdentifier = "nz-1",
        .runtimeTokenFileName = tokenFile,
        .credentialFileName = credentialFile,
        .runtimeUserID = 501,
        .runtimeGroupID = 20,
    });
}

// Returns nullopt when make() succeeds. Otherwise it returns the error text and also checks that
// the error is the invalid-configuration case, so an error of another case counts as a failure
// even when its text matches.
std::optional<std::string> failure(const EmbeddedRuntimeConfiguration& value, const Arguments& arguments) {
    const auto error = thrownError<AppleContainerRuntimeError>([&] {
        EmbeddedContainerLaunchPlan::make({
            .configuration = value,
            .runtime = runtime(),
            .containerIdentifier = arguments.identifier,
            .runtimeTokenFileName = arguments.token,
            .credentialFileName = arguments.credential,
            .runtimeUserID = arguments.uid,
            .runtimeGroupID = arguments.gid,
        });
    });
    if (!error) return std::nullopt;
    EXPECT_EQ(error->errorCase(), AppleContainerRuntimeError::Case::invalidConfiguration);
    return error->text();
}

// Checks run in a fixed order: container name, bootstrap file names, non-root user and group,
// absolute file URLs for directories, memory range, and open-file limits. Each case that breaks
// two rules expects the message of the earlier rule. The memory bound is 2^34 - 1 GiB, because
// 2^34 GiB times 2^30 bytes equals 2^64 and no longer fits in 64 bits.
TEST(EmbeddedContainerLaunchPlanTests, RulesInOrderAndTheirBounds) {
    const std::string name = "container name is unsafe";
    const std::string file = "bootstrap file name is unsafe";
    const std::string root = "runtime user and group must be non-root";
    const std::string dirs = "runtime directories must be absolute file URLs";
    struct Case {
        const char* title;
        Arguments arguments;
        std::function<void(EmbeddedRuntimeConfiguration&)> change;
        std::optional<std::string> expected;
    };
    // Leaves the baseline configuration unchanged, for cases that differ only in their Arguments.
    const auto none = [](EmbeddedRuntimeConfiguration&) {};
    const std::vector<Case> cases{
        // clang-format off
        {"63 characters", {std::string(63, 'a')}, none, std::nullopt},
        {"64 characters", {std::string(64, 'a')}, none, name},
        {"empty identifier", {""}, none, name},
        {"upper case", {"Nz"}, none, name},
        {"underscore", {"nz_1"}, none, name},
        {"96-character token file", {.token = std::string(96, 't')}, none, std::nullopt},
        {"97-character token file", {.token = std::string(97, 't')}, none, file},
        {"leading dot", {.token = ".token"}, none, file},
        {"upper-case token file", {.token = "Token"}, none, file},
        {"slash", {.token = "a/b"}, none, file},
        {"bad credential file", {.credential = "../c"}, none, file},
        {"name before file", {.identifier = "X", .token = ".t"}, none, name},
        {"file before user", {.token = ".t", .uid = 0}, none, file},
        {"group 0", {.uid = 501, .gid = 0}, none, root},
        {"user 0", {.uid = 0, .gid = 20}, none, root},
        {"user before directories", {.uid = 0},
         [](auto& value) { value.workDirectory = *URL::parse("https://example.test/work"); }, root},
        {"web address", {}, [](auto& value) { value.stateDirectory = *URL::parse("https://example.test/state"); }, dirs},
        {"relative file URL path", {}, [](auto& value) { value.codexHomeDirectory = *URL::parse("file:relative/x"); },
         dirs},
        {"largest memory", {}, [](auto& value) { value.memoryLimitGigabytes = 17179869183; }, std::nullopt},
        {"memory overflowing 64 bits", {}, [](auto& value) { value.memoryLimitGigabytes = 17179869184; },
         "memory limit is out of range"},
        {"negative memory", {}, [](auto& value) { value.memoryLimitGigabytes = -1; }, "memory limit is out of range"},
        {"negative soft limit", {}, [](auto& value) { value.openFileSoftLimit = -1; },
         "open file limits must not be negative"},
        {"negative hard limit", {}, [](auto& value) { value.openFileHardLimit = -5; },
         "open file limits must not be negative"},
        {"directories before memory", {},
         [](auto& value) {
             value.workspaceDirectory = *URL::parse("https://example.test/");
             value.memoryLimitGigabytes = -1;
         },
         dirs},
        // clang-format on
    };
    // Each case starts from a fresh baseline, so a change made in one case cannot carry over into
    // the next.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.title);
        auto value = configuration();
        testCase.change(value);
        EXPECT_EQ(failure(value, testCase.arguments), testCase.expected);
    }
}

// Image entries only fill keys the contract leaves unset. The first occurrence of a key wins
// ("EXTRA=a=b=c" beats "EXTRA=second"), the value is split at the first '=' only, an entry without
// '=' is dropped, and the image's GH_TOKEN is kept in place of the configuration's value.
TEST(EmbeddedContainerLaunchPlanTests, EnvironmentSharesAndResources) {
    auto value = configuration();
    // The "." and ".." segments are resolved: "/home/u/./x/../repo" becomes "/home/u/repo" in
    // WORKSPACE, the working directory and the workspace share.
    value.workspaceDirectory = URL::fileURL("/home/u/./x/../repo", true);
    value.stateDirectory = URL::fileURL("/home/u/state/../state", true);
    const auto plan = planOf(value, "token.json", "credential.json");
    const std::map<std::string, std::string> expected{
        {"HOST", "0.0.0.0"},
        {"PORT", "4999"},
        {"PREVIEW_GATEWAY_HOST", "0.0.0.0"},
        {"PREVIEW_GATEWAY_PORT", "5000"},
        {"NUVRA_ZIRO_PREVIEW_PUBLIC_PORT", "5000"},
        {"WORKSPACE", "/home/u/repo"},
        {"NUVRA_ZIRO_AUTH_MODE", "commercial-subscription-cli"},
        {"NUVRA_ZIRO_RUNTIME_HOME", "/runtime/home"},
        {"CODEX_HOME", "/runtime/codex-home"},
        {"NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE", "/runtime/state/token.json"},
        {"NUVRA_ZIRO_DELIVERY_CREDENTIAL_FILE", "/runtime/state/credential.json"},
        {"NUVRA_ZIRO_RUNTIME_STATE", "/runtime/state"},
        {"NUVRA_ZIRO_RUNTIME_WORK_ROOT", "/runtime/work"},
        {"NUVRA_ZIRO_DELIVERY_MODE", "merge-main"},
        {"NUVRA_ZIRO_DELIVERY_LOCAL_MAIN", "1"},
        {"NUVRA_ZIRO_PRIMARY", "1"},
        {"AGENT_VESKO_STATE_PATH", "/runtime/state/state.json"},
        // Image entries fill in only what the contract leaves open; the first of one key wins.
        {"EXTRA", "a=b=c"},
        {"GH_TOKEN", "from-image"},
    };
    EXPECT_EQ(plan.environment, expected);
    // No plan value may equal the configuration's own token value, whichever key carries it.
    for (const auto& [key, valueText] : plan.environment) EXPECT_NE(valueText, "ghp_secret") << key;
    EXPECT_EQ(plan.workingDirectory, "/home/u/repo");
    EXPECT_EQ(plan.entrypoint, (std::vector<std::string>{"/bin/runtime", "--serve"}));
    EXPECT_EQ(plan.user, (EmbeddedContainerLaunchPlan::User{501, 20}));
    // 4 GiB times 2^30 bytes per GiB gives 4294967296 bytes.
    EXPECT_EQ(plan.memoryBytes, 4294967296u);
    EXPECT_EQ(plan.openFileLimits, (EmbeddedContainerLaunchPlan::OpenFileLimits{1024, 4096}));
    EXPECT_EQ(plan.cpuCount, 2);
    // The workspace is shared at its own normalized path. State, codex home and work are mapped
    // under /runtime, in this order.
    EXPECT_EQ(plan.shares, (std::vector<EmbeddedContainerLaunchPlan::Share>{{"/home/u/repo", "/home/u/repo"},
                                                                            {"/home/u/state", "/runtime/state"},
                                                                            {"/home/u/codex", "/runtime/codex-home"},
                                                                            {"/home/u/work", "/runtime/work"}}));
    EXPECT_EQ(plan.tmpfsDestinations, (std::vector<std::string>{"/tmp", "/runtime/home"}));

    // A memory limit of zero gives zero bytes rather than being rejected, and turning
    // updatesLocalMain off writes "0" instead of leaving the key out.
    value.memoryLimitGigabytes = 0;
    value.updatesLocalMain = false;
    const auto small = planOf(value);
    EXPECT_EQ(small.memoryBytes, 0u);
    EXPECT_EQ(small.environment.at("NUVRA_ZIRO_DELIVERY_LOCAL_MAIN"), "0");
}

// Discards everything written to it. The test only compares its identity with the process's output
// and error writers.
class RecordingWriter : public ContainerConfiguration::Writer {
public:
    void write(std::string_view) override {}
    void close() override {}
};

TEST(EmbeddedContainerLaunchPlanTests, ContainerConfiguration) {
    const auto plan = planOf(configuration());
    // The gateway given here is also expected to become the only DNS nameserver.
    const ContainerConfiguration::NetworkInterface withGateway{"10.0.2.15/24", "10.0.2.2", std::nullopt};
    const auto writer = std::make_shared<RecordingWriter>();
    const auto config = plan.containerConfiguration(withGateway, "/var/expansion/boot-nz-1.log", writer);

    EXPECT_EQ(config.cpus, 2);
    EXPECT_EQ(config.memoryInBytes, 4294967296u);
    EXPECT_EQ(config.interfaces, std::vector<ContainerConfiguration::NetworkInterface>{withGateway});
    EXPECT_EQ(config.bootLog, std::filesystem::path("/var/expansion/boot-nz-1.log"));
    EXPECT_TRUE(config.useInit);
    // The DNS holds the gateway address as its nameserver, with every other field empty.
    EXPECT_EQ(config.dns, (ContainerConfiguration::DNS{{"10.0.2.2"}, std::nullopt, {}, {}}));

    // The system mounts come first, then one virtiofs mount per share in plan order, then the
    // tmpfs mounts with nosuid and nodev.
    auto expectedMounts = ContainerConfiguration::defaultSystemMounts();
    expectedMounts.push_back({"virtiofs", "/home/u/repo", "/home/u/repo", {}});
    expectedMounts.push_back({"virtiofs", "/home/u/state", "/runtime/state", {}});
    expectedMounts.push_back({"virtiofs", "/home/u/codex", "/runtime/codex-home", {}});
    expectedMounts.push_back({"virtiofs", "/home/u/work", "/runtime/work", {}});
    expectedMounts.push_back({"tmpfs", "tmpfs", "/tmp", {"nosuid", "nodev"}});
    expectedMounts.push_back({"tmpfs", "tmpfs", "/runtime/home", {"nosuid", "nodev"}});
    EXPECT_EQ(config.mounts, expectedMounts);

    const auto& process = config.process;
    EXPECT_EQ(process.arguments, plan.entrypoint);
    EXPECT_EQ(process.workingDirectory, "/home/u/repo");
    EXPECT_EQ(process.user, (ContainerConfiguration::User{501, 20, std::nullopt, {}, ""}));
    ASSERT_GE(process.environment.size(), 3u);
    // The environment becomes sorted KEY=value strings: AGENT_VESKO..., CODEX_HOME, EXTRA,
    // GH_TOKEN, HOST, NUVRA_ZIRO_AUTH_MODE, which puts HOST at index 4.
    EXPECT_TRUE(std::is_sorted(process.environment.begin(), process.environment.end()));
    EXPECT_EQ(process.environment[0], "AGENT_VESKO_STATE_PATH=/runtime/state/state.json");
    EXPECT_EQ(process.environment[1], "CODEX_HOME=/runtime/codex-home");
    EXPECT_EQ(process.environment[4], "HOST=0.0.0.0");
    EXPECT_EQ(process.environment[5], "NUVRA_ZIRO_AUTH_MODE=commercial-subscription-cli");
    // The file limit is listed as hard then soft (4096, 1024), the reverse of the plan's
    // soft-then-hard order.
    EXPECT_EQ(process.resourceLimits,
              (std::vector<ContainerConfiguration::ResourceLimit>{{"RLIMIT_NOFILE", 4096, 1024}}));
    EXPECT_EQ(process.capabilities, ContainerConfiguration::Capabilities{});
    EXPECT_EQ(process.standardOutput, writer);
    EXPECT_EQ(process.standardError, writer);

    // With no gateway the DNS stays at the default configuration's value, and a null writer is
    // passed through unchanged to the process outputs.
    const auto withoutGateway =
        plan.containerConfiguration({"10.0.2.15/24", std::nullopt, std::nullopt}, "/boot.log", nullptr);
    EXPECT_EQ(withoutGateway.dns, ContainerConfiguration{}.dns);
    EXPECT_EQ(withoutGateway.process.standardOutput, nullptr);
}

}  // namespace
}  // namespace nz
