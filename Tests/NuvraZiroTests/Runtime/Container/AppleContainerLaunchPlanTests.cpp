/*
 * Tests the builder that turns a runtime configuration plus per-launch values into the container
 * CLI run command, its environment and the runtime endpoint. validInput is the one accepted
 * starting point. Inputs copies it so each test changes only the fields it needs and calls make,
 * and failure turns a thrown runtime error into a value for table checks. The golden test fixes
 * the whole 73-item argument list and environment. The other tests cover --env ordering, delivery
 * values, path standardising, each input rule with its exact message and order, and the image tag
 * in the last argument.
 */
#include "Runtime/Container/AppleContainerLaunchPlan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ContainerTestConfiguration.hpp"
#include "Runtime/Container/AppleContainerRuntimeError.hpp"
#include "Runtime/Container/AppleContainerRuntimeValidation.hpp"

using nz::AppleContainerLaunchPlan;
using nz::AppleContainerRuntimeConfiguration;
using nz::AppleContainerRuntimeError;
using nz::AppleContainerRuntimeValidation;
using nz::CommercialDeliveryMode;
using nz::URL;
using nz::test::validContainerConfiguration;

namespace {

// These constants meet the input rules shown in the table below. The name is lower-case letters,
// digits and hyphens under 64 characters, the token is at most 64 characters without spaces, and
// the file names have no leading dot or slash and stay within 96 characters.
const std::string containerName = "nuvra-code-0123456789abcdef01234567";
const std::string ownershipToken = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string tokenFile = "runtime-token-0123456789abcdef0123456789abcdef.txt";
const std::string credentialFile = "runtime-credentials-0123456789abcdef0123456789abcdef.json";

// The values of one start; each edge case changes one of them.
AppleContainerLaunchPlan::Input validInput() {
    return {
        .configuration = validContainerConfiguration(),
        .hostPort = 49152,
        .previewHostPort = 49153,
        .containerName = containerName,
        .ownershipToken = ownershipToken,
        .runtimeTokenFileName = tokenFile,
        .credentialFileName = credentialFile,
        .runtimeUserID = 501,
        .runtimeGroupID = 20,
        .commandBaseEnvironment = {{"HOME", "/home/user"}, {"PATH", "/usr/bin:/bin"}},
    };
}

// Derives from Input so test code can assign fields directly and build with make(), which passes
// itself as the Input.
struct Inputs : AppleContainerLaunchPlan::Input {
    Inputs() : Input(validInput()) {}

    AppleContainerLaunchPlan make() const { return AppleContainerLaunchPlan::make(*this); }
};

// Returns the error instead of letting it escape, so a case can compare it, message included, with
// EXPECT_EQ. An empty optional means the plan was built.
std::optional<AppleContainerRuntimeError> failure(const Inputs& inputs) {
    try {
        inputs.make();
        return std::nullopt;
    } catch (const AppleContainerRuntimeError& error) {
        return error;
    }
}

// Collects the value after each --env flag. The bound index + 1 < size keeps a trailing --env from
// reading past the end.
std::vector<std::string> envNames(const std::vector<std::string>& arguments) {
    std::vector<std::string> names;
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == "--env") names.push_back(arguments[index + 1]);
    }
    return names;
}

}  // namespace

TEST(AppleContainerLaunchPlanTests, GoldenArgumentListEnvironmentAndIdentity) {
    Inputs inputs;
    // mergeMain and updatesLocalMain make the delivery variables show 'merge-main' and '1'. The
    // token in the configuration environment checks that credentials stay out of the command.
    inputs.configuration.deliveryMode = CommercialDeliveryMode::mergeMain;
    inputs.configuration.updatesLocalMain = true;
    inputs.configuration.environment = {{"GITHUB_TOKEN", "ghp_secret"}};
    const auto plan = inputs.make();

    const std::vector<std::string> expectedArguments{
        // clang-format off
        "run", "--detach", "--init",
        "--name", containerName,
        "--label", "nuvra-code-owner=" + ownershipToken,
        "--uid", "501",
        "--gid", "20",
        "--publish", "127.0.0.1:49152:4999",
        "--publish", "127.0.0.1:49153:5000",
        "--mount", "type=bind,source=/home/user/Workspace,target=/home/user/Workspace",
        "--mount", "type=bind,source=/home/user/Support/Runtime/State,target=/runtime/state",
        "--mount", "type=bind,source=/home/user/Support/Runtime/CodexHome,target=/runtime/codex-home",
        "--mount", "type=bind,source=/home/user/Support/Runtime/Work,target=/runtime/work",
        "--workdir", "/home/user/Workspace",
        "--read-only",
        "--cpus", "4",
        "--memory", "8G",
        "--ulimit", "nofile=4096:8192",
        "--tmpfs", "/tmp",
        "--tmpfs", "/runtime/home",
        "--cap-drop", "ALL",
        "--env", "AGENT_VESKO_STATE_PATH",
        "--env", "CODEX_HOME",
        "--env", "HOST",
        "--env", "NUVRA_ZIRO_AUTH_MODE",
        "--env", "NUVRA_ZIRO_DELIVERY_CREDENTIAL_FILE",
        "--env", "NUVRA_ZIRO_DELIVERY_LOCAL_MAIN",
        "--env", "NUVRA_ZIRO_DELIVERY_MODE",
        "--env", "NUVRA_ZIRO_PREVIEW_PUBLIC_PORT",
        "--env", "NUVRA_ZIRO_PRIMARY",
        "--env", "NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE",
        "--env", "NUVRA_ZIRO_RUNTIME_HOME",
        "--env", "NUVRA_ZIRO_RUNTIME_STATE",
        "--env", "NUVRA_ZIRO_RUNTIME_WORK_ROOT",
        "--env", "PORT",
        "--env", "PREVIEW_GATEWAY_HOST",
        "--env", "PREVIEW_GATEWAY_PORT",
        "--env", "WORKSPACE",
        "nuvra-code-runtime:install-test",
        // clang-format on
    };
    EXPECT_EQ(plan.command.arguments, expectedArguments);
    // There are 38 items before the variables, then 17 --env pairs give 34 more, and the image
    // adds 1, for 73.
    EXPECT_EQ(plan.command.arguments.size(), 73u);

    // The values appear only in the environment handed to the CLI process, while the argument list
    // carries just the names. HOME and PATH come from the base, the 17 runtime variables are
    // added, and GITHUB_TOKEN from the configuration is absent.
    const std::map<std::string, std::string> expectedEnvironment{
        {"HOME", "/home/user"},
        {"PATH", "/usr/bin:/bin"},
        {"HOST", "0.0.0.0"},
        {"PORT", "4999"},
        {"PREVIEW_GATEWAY_HOST", "0.0.0.0"},
        {"PREVIEW_GATEWAY_PORT", "5000"},
        {"NUVRA_ZIRO_PREVIEW_PUBLIC_PORT", "49153"},
        {"WORKSPACE", "/home/user/Workspace"},
        {"NUVRA_ZIRO_AUTH_MODE", "commercial-subscription-cli"},
        {"NUVRA_ZIRO_RUNTIME_HOME", "/runtime/home"},
        {"CODEX_HOME", "/runtime/codex-home"},
        {"NUVRA_ZIRO_RUNTIME_BOOTSTRAP_FILE", "/runtime/state/" + tokenFile},
        {"NUVRA_ZIRO_DELIVERY_CREDENTIAL_FILE", "/runtime/state/" + credentialFile},
        {"NUVRA_ZIRO_RUNTIME_STATE", "/runtime/state"},
        {"NUVRA_ZIRO_RUNTIME_WORK_ROOT", "/runtime/work"},
        {"NUVRA_ZIRO_DELIVERY_MODE", "merge-main"},
        {"NUVRA_ZIRO_DELIVERY_LOCAL_MAIN", "1"},
        {"NUVRA_ZIRO_PRIMARY", "1"},
        {"AGENT_VESKO_STATE_PATH", "/runtime/state/state.json"},
    };
    EXPECT_EQ(plan.command.environment, expectedEnvironment);
    EXPECT_EQ(plan.command.executableURL, inputs.configuration.containerCLIURL);
    // The endpoint is the host port on loopback, and the preview host port is reported separately
    // as the gateway port.
    EXPECT_EQ(plan.endpoint.absoluteString(), "http://127.0.0.1:49152");
    EXPECT_EQ(plan.previewGatewayPort, 49153);
    EXPECT_EQ(plan.containerName, containerName);
    EXPECT_EQ(plan.ownershipToken, ownershipToken);

    // No credential reaches the command line or the tool's environment.
    for (const auto& argument : plan.command.arguments) EXPECT_EQ(argument.find("ghp_secret"), std::string::npos);
    for (const auto& [name, value] : plan.command.environment) EXPECT_EQ(value.find("ghp_secret"), std::string::npos);
}

TEST(AppleContainerLaunchPlanTests, EnvNamesAreTheRuntimeVariablesInByteOrder) {
    Inputs inputs;
    // HOST is both a base entry and a runtime variable, and PATH is only a base entry. LANG and TZ
    // are extra base entries.
    inputs.commandBaseEnvironment = {{"PATH", "/bin"}, {"LANG", "C"}, {"TZ", "UTC"}, {"HOST", "example"}};
    const auto plan = inputs.make();
    const auto names = envNames(plan.command.arguments);
    // There are 17 names whatever the base holds. is_sorted compares bytes, so
    // AGENT_VESKO_STATE_PATH comes first and WORKSPACE last.
    ASSERT_EQ(names.size(), 17u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "AGENT_VESKO_STATE_PATH");
    EXPECT_EQ(names.back(), "WORKSPACE");
    // The base keeps its other entries, without an --env; a runtime variable replaces a base one.
    EXPECT_EQ(std::count(names.begin(), names.end(), "PATH"), 0);
    EXPECT_EQ(plan.command.environment.at("PATH"), "/bin");
    EXPECT_EQ(plan.command.environment.at("LANG"), "C");
    EXPECT_EQ(plan.command.environment.at("HOST"), "0.0.0.0");
    // Three base entries survive (PATH, LANG, TZ) and HOST is replaced by the runtime value,
    // giving 17 + 3 = 20.
    EXPECT_EQ(plan.command.environment.size(), 17u + 3u);
}

TEST(AppleContainerLaunchPlanTests, DeliveryValuesAndStandardisedWorkspace) {
    Inputs inputs;
    inputs.configuration.deliveryMode = CommercialDeliveryMode::commitOnly;
    inputs.configuration.updatesLocalMain = false;
    // The workspace URL has '.', '..' and a trailing slash. Standardising gives
    // /home/user/Workspace everywhere it is used.
    inputs.configuration.workspaceDirectory = *URL::parse("file:///home/user/./Projects/../Workspace/");
    const auto plan = inputs.make();
    EXPECT_EQ(plan.command.environment.at("NUVRA_ZIRO_DELIVERY_MODE"), "commit-only");
    EXPECT_EQ(plan.command.environment.at("NUVRA_ZIRO_DELIVERY_LOCAL_MAIN"), "0");
    EXPECT_EQ(plan.command.environment.at("WORKSPACE"), "/home/user/Workspace");
    const auto& arguments = plan.command.arguments;
    // The bind mount uses the standardised path as both source and target.
    EXPECT_NE(std::find(arguments.begin(), arguments.end(),
                        "type=bind,source=/home/user/Workspace,target=/home/user/Workspace"),
              arguments.end());
    const auto workdir = std::find(arguments.begin(), arguments.end(), "--workdir");
    ASSERT_NE(workdir, arguments.end());
    EXPECT_EQ(*(workdir + 1), "/home/user/Workspace");

    // Changing only the mode on the same inputs shows that the variable follows the mode's raw
    // value.
    inputs.configuration.deliveryMode = CommercialDeliveryMode::pullRequest;
    EXPECT_EQ(inputs.make().command.environment.at("NUVRA_ZIRO_DELIVERY_MODE"), "pr-only");
}

TEST(AppleContainerLaunchPlanTests, InputRulesTable) {
    struct Case {
        std::string name;
        std::function<void(Inputs&)> change;
        std::optional<std::string> message;  // nothing: the plan is built
    };
    // Each case changes valid inputs and expects the exact invalidConfiguration message, or none
    // when a value sits just inside a limit. The name limits are 63 letters passing and 64
    // failing, and the token limits are 64 passing and 65 failing. For the credential file, 91 + 5
    // for '.json' = 96 passes, while 92 + 5 = 97 fails.
    const std::vector<Case> cases{
        {"host port 0", [](Inputs& i) { i.hostPort = 0; }, "host port must be positive"},
        {"preview port 0", [](Inputs& i) { i.previewHostPort = 0; }, "preview host port must be positive and distinct"},
        {"preview port equal", [](Inputs& i) { i.previewHostPort = i.hostPort; },
         "preview host port must be positive and distinct"},
        {"name of 63 letters", [](Inputs& i) { i.containerName = std::string(63, 'a'); }, std::nullopt},
        {"name of 64 letters", [](Inputs& i) { i.containerName = std::string(64, 'a'); }, "container name is unsafe"},
        {"name with upper case", [](Inputs& i) { i.containerName = "nuvra-code-A"; }, "container name is unsafe"},
        {"name with underscore", [](Inputs& i) { i.containerName = "nuvra_code"; }, "container name is unsafe"},
        {"name with dot", [](Inputs& i) { i.containerName = "nuvra.code"; }, "container name is unsafe"},
        {"name with non-ASCII letter", [](Inputs& i) { i.containerName = "nuvra-c\u00f6de"; },
         "container name is unsafe"},
        {"empty name", [](Inputs& i) { i.containerName = ""; }, "container name is unsafe"},
        {"token of 64", [](Inputs& i) { i.ownershipToken = std::string(64, '7'); }, std::nullopt},
        {"token of 65", [](Inputs& i) { i.ownershipToken = std::string(65, '7'); }, "ownership token is unsafe"},
        {"token with space", [](Inputs& i) { i.ownershipToken = "a b"; }, "ownership token is unsafe"},
        {"token file with leading dot", [](Inputs& i) { i.runtimeTokenFileName = ".runtime-token-a.txt"; },
         "bootstrap file name is unsafe"},
        {"credential file with leading dot", [](Inputs& i) { i.credentialFileName = ".json"; },
         "bootstrap file name is unsafe"},
        {"credential file of 96", [](Inputs& i) { i.credentialFileName = std::string(91, 'c') + ".json"; },
         std::nullopt},
        {"credential file of 97", [](Inputs& i) { i.credentialFileName = std::string(92, 'c') + ".json"; },
         "bootstrap file name is unsafe"},
        {"token file with slash", [](Inputs& i) { i.runtimeTokenFileName = "../token.txt"; },
         "bootstrap file name is unsafe"},
        {"user 0", [](Inputs& i) { i.runtimeUserID = 0; }, "runtime user and group must be non-root"},
        {"group 0", [](Inputs& i) { i.runtimeGroupID = 0; }, "runtime user and group must be non-root"},
        // Validation runs first and its error passes unchanged.
        {"invalid configuration before ports",
         [](Inputs& i) {
             i.configuration.cpuCount = 0;
             i.hostPort = 0;
         },
         "runtime CPU limit must be between 1 and 32"},
        // Each step in order: the port is reported before the name.
        {"port before name",
         [](Inputs& i) {
             i.hostPort = 0;
             i.containerName = "BAD";
         },
         "host port must be positive"},
    };
    for (const auto& testCase : cases) {
        Inputs inputs;
        // A fresh Inputs per case, so one case's change never carries into the next.
        testCase.change(inputs);
        const auto error = failure(inputs);
        if (testCase.message) {
            // Comparing whole errors checks the case and the message together. A successful build
            // gives nullopt, which fails this comparison.
            EXPECT_EQ(error, AppleContainerRuntimeError::invalidConfiguration(*testCase.message)) << testCase.name;
        } else {
            EXPECT_EQ(error, std::nullopt) << testCase.name;
        }
    }

    Inputs unsafeKey;
    // Setting PATH through the configuration environment raises a separate error case that names
    // the key, not an invalidConfiguration message.
    unsafeKey.configuration.environment = {{"PATH", "/bin"}};
    EXPECT_EQ(failure(unsafeKey), AppleContainerRuntimeError::unsafeEnvironmentKey("PATH"));
}

TEST(AppleContainerLaunchPlanTests, LastArgumentIsTheTagWithoutTheDigest) {
    Inputs inputs;
    // The registry has its own port colon and the tag has ':1.0', so only the '@sha256:' suffix is
    // stripped and the run command gets the tag.
    inputs.configuration.image = "registry.local:5000/nuvra/runtime:1.0@sha256:" + nz::test::sampleDigestHex;
    EXPECT_EQ(inputs.make().command.arguments.back(), "registry.local:5000/nuvra/runtime:1.0");
}
