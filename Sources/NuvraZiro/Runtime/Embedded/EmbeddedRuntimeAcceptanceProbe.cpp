/*
 * Boots the embedded runtime through the provider the Environment makes, runs eight shell commands
 * inside the guest and one credential-free HTTP request against its health endpoint, and prints
 * one PASS or FAIL line for each. run resolves the materials directory and a probe root, which
 * defaults to a fresh directory under the temporary directory, then calls measure and turns the
 * outcome into an exit code. measure makes the private runtime directories before it builds the
 * configuration and provider, starts the runtime, runs the checks in a fixed order and stops it.
 * The judge functions depend only on a command's exit status and output, so they can be exercised
 * without a container. Guest text is flattened and escaped before it reaches the terminal.
 */
#include "Runtime/Embedded/EmbeddedRuntimeAcceptanceProbe.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Support/HTTPClient.hpp"
#include "Support/Text.hpp"
#include "Support/UUID.hpp"

namespace nz {

namespace {

namespace fs = std::filesystem;
using Check = EmbeddedRuntimeAcceptanceProbe::Check;

// Used only by the HTTP request that Environment::system wires in.
constexpr std::chrono::seconds healthRequestTimeout{10};

// Keeps the lines splitLines yields, minus empty ones, so trailing or doubled newlines add no
// elements: "501\n\n20\n" gives {"501", "20"}.
std::vector<std::string> nonEmptyLines(const std::string& output) {
    std::vector<std::string> lines;
    for (auto& line : splitLines(output)) {
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

// Turns multi-line guest output into one report line; other bytes stay as they are and are escaped
// later, when run prints the detail.
std::string flattened(std::string output) {
    for (auto& character : output) {
        if (character == '\n') character = ' ';
    }
    return output;
}

// The guest's output and errors that quote it go to the user's terminal: control characters
// (C0 but tab, DEL, C1) and bytes that are not UTF-8 are shown as escapes instead of acting.
std::string terminalSafe(std::string_view text) {
    // Lower-case hex digits, indexed by a 4-bit nibble.
    static constexpr char digits[] = "0123456789abcdef";
    const auto escaped = [](const char* prefix, unsigned value, int width) {
        std::string result(prefix);
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) result += digits[(value >> shift) & 0xF];
        return result;
    };
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const auto byte = static_cast<unsigned char>(text[index]);
        // Sequence length from the lead byte: below 0x80 one, 0xC0 to 0xDF two, 0xE0 to 0xEF
        // three, 0xF0 and up four; a lone continuation byte (0x80 to 0xBF) gives 0 and is escaped.
        const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
        if (length == 1) {
            // Tab passes through; every other byte below 0x20 and DEL are escaped, so ESC (0x1B)
            // prints as "\x1b" and cannot start a terminal sequence.
            if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
                safe += escaped("\\x", byte, 2);
            } else {
                safe += static_cast<char>(byte);
            }
            ++index;
            continue;
        }
        // Only the lead byte of a bad or truncated sequence is escaped and the scan moves on by
        // one, so the bytes after it are judged afresh: "\xE2\x82" at the end becomes "\xe2" and
        // then "\x82".
        if (length == 0 || index + length > text.size() || !isValidUTF8(text.substr(index, length))) {
            safe += escaped("\\x", byte, 2);
            ++index;
            continue;
        }
        // U+0080 to U+009F: C2 80 to C2 9F.
        const auto second = static_cast<unsigned char>(text[index + 1]);
        if (byte == 0xC2 && second < 0xA0) {
            safe += escaped("\\u", second, 4);
        } else {
            // Valid sequences outside the C1 range are copied whole.
            safe.append(text.substr(index, length));
        }
        index += length;
    }
    return safe;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Relative arguments are resolved against the Environment's current directory, so an injected
// Environment controls the result as well.
fs::path directoryPath(const std::string& argument, const fs::path& currentDirectory) {
    const fs::path path(argument);
    return path.is_absolute() ? path : currentDirectory / path;
}

// The leaf ends up with mode 0700 whatever the umask was and whatever mode an existing directory
// had; parents made by create_directories keep their default mode.
void createPrivateDirectory(const fs::path& directory) {
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
}

// Exceptions not derived from std::exception have no message, so they are reported as "unknown
// error".
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Wires the real dependencies; tests can build an Environment of their own instead.
EmbeddedRuntimeAcceptanceProbe::Environment EmbeddedRuntimeAcceptanceProbe::Environment::system() {
    Environment environment;
    environment.makeProvider = [](const EmbeddedRuntimeConfiguration& configuration, std::uint32_t userID,
                                  std::uint32_t groupID) {
        return EmbeddedContainerRuntimeProvider::system(configuration, userID, groupID);
    };
    // Each call builds its own client and discards the body, so only the status code is kept.
    environment.unauthenticatedStatus = [](const URL& url) {
        HTTPRequest request;
        request.url = url;
        request.timeout = healthRequestTimeout;
        HTTPClientOptions options;
        options.discardBody = true;
        return HTTPClient(options).perform(request).status;
    };
    environment.environmentVariable = [](const std::string& name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name.c_str())) return std::string(value);
        return std::nullopt;
    };
    environment.makeUUID = makeUUIDString;
    std::error_code error;
    // The error_code overloads do not throw; if no temporary directory is found, "/tmp" is used.
    environment.temporaryDirectory = fs::temp_directory_path(error);
    if (error) environment.temporaryDirectory = "/tmp";
    // On failure current_path leaves an empty path, and joining a relative argument onto it leaves
    // that argument relative to the process's working directory.
    environment.currentDirectory = fs::current_path(error);
    environment.userID = ::getuid();
    environment.groupID = ::getgid();
    // run dereferences output without a check, so any Environment passed to run needs it set.
    environment.output = &std::cout;
    return environment;
}

int EmbeddedRuntimeAcceptanceProbe::run(const std::vector<std::string>& arguments) {
    return run(arguments, Environment::system());
}

int EmbeddedRuntimeAcceptanceProbe::run(const std::vector<std::string>& arguments, const Environment& environment) {
    auto& out = *environment.output;
    // Without a materials directory nothing is started; arguments beyond the second are ignored.
    if (arguments.empty()) {
        out << usageLine << std::endl;
        return 2;
    }
    std::vector<Check> checks;
    try {
        const fs::path materials = directoryPath(arguments[0], environment.currentDirectory);
        // The default root takes the first 8 characters of a fresh UUID, so each run gets its own
        // tree, for example "nuvra-code-embedded-probe-3F2A9C1B".
        const fs::path probeRoot =
            arguments.size() > 1
                ? directoryPath(arguments[1], environment.currentDirectory)
                : environment.temporaryDirectory / ("nuvra-code-embedded-probe-" + environment.makeUUID().substr(0, 8));
        // Any exception from directory setup, startup or a guest command ends the run here with
        // exit 1, and the checks gathered so far are not printed.
        checks = measure(materials, probeRoot, environment);
    } catch (...) {
        // The message may quote guest output, so it is escaped like the check details.
        out << "probe failed before measurement finished: " << terminalSafe(describe(std::current_exception()))
            << std::endl;
        return 1;
    }
    out << "\n§4 acceptance — embedded runtime\n";
    bool allPassed = true;
    // Every check is printed even after a failure; names are printed as they are, while details
    // are escaped.
    for (const auto& check : checks) {
        out << "  [" << (check.passed ? "PASS" : "FAIL") << "] " << check.name << " — " << terminalSafe(check.detail)
            << "\n";
        allPassed = allPassed && check.passed;
    }
    out << std::endl;
    // 1 as soon as any single check failed.
    return allPassed ? 0 : 1;
}

// The variable's value, resolved like a command-line argument, points the run at an expansion
// directory outside the probe tree; without it the expansion lives in "expansion" under the probe
// root.
EmbeddedRuntimeConfiguration EmbeddedRuntimeAcceptanceProbe::configuration(const fs::path& materialsDirectory,
                                                                           const fs::path& probeRoot,
                                                                           const Environment& environment) {
    const auto expansion = environment.environmentVariable(expansionVariable);
    return configuration(materialsDirectory,
                         expansion ? directoryPath(*expansion, environment.currentDirectory) : probeRoot / "expansion",
                         probeRoot);
}

EmbeddedRuntimeConfiguration EmbeddedRuntimeAcceptanceProbe::configuration(const fs::path& materialsDirectory,
                                                                           const fs::path& expansionDirectory,
                                                                           const fs::path& probeRoot) {
    // Every directory becomes a file URL built the same way, with fileURL's second argument set to
    // true.
    const auto directory = [](const fs::path& path) { return URL::fileURL(path.string(), true); };
    // The binding follows the array's order (workspace, state, codex-home, work), so the two must
    // change together.
    const auto [workspace, state, codexHome, work] = runtimeDirectoryNames;
    // Fixed probe settings: 120 s to start, 10 s to stop, health polled every 0.25 s, 4 CPUs, 4 GB
    // of memory, open-file limits 4096/8192, and an empty environment, so no delivery credentials
    // are written.
    return {
        .materialsDirectory = directory(materialsDirectory),
        .expansionDirectory = directory(expansionDirectory),
        .workspaceDirectory = directory(probeRoot / workspace),
        .stateDirectory = directory(probeRoot / state),
        .codexHomeDirectory = directory(probeRoot / codexHome),
        .workDirectory = directory(probeRoot / work),
        .environment = {},
        .deliveryMode = CommercialDeliveryMode::pullRequest,
        .updatesLocalMain = true,
        .startupTimeout = 120,
        .shutdownTimeout = 10,
        .healthPollInterval = 0.25,
        .cpuCount = 4,
        .memoryLimitGigabytes = 4,
        .openFileSoftLimit = 4096,
        .openFileHardLimit = 8192,
    };
}

std::vector<Check> EmbeddedRuntimeAcceptanceProbe::measure(const fs::path& materialsDirectory,
                                                           const fs::path& probeRoot, const Environment& environment) {
    // The runtime directories must exist with mode 0700 before the provider is made.
    // create_directories makes the root with the default mode, so the root is narrowed to 0700
    // afterwards.
    for (const auto* name : runtimeDirectoryNames) createPrivateDirectory(probeRoot / name);
    fs::permissions(probeRoot, fs::perms::owner_all, fs::perm_options::replace);

    // The host's uid and gid go to the provider, and judgeIdentity later compares the guest's
    // identity against the same values.
    const auto provider = environment.makeProvider(configuration(materialsDirectory, probeRoot, environment),
                                                   environment.userID, environment.groupID);
    auto& out = *environment.output;
    out << "expanding materials (first run unpacks ~2.8GB) ..." << std::endl;
    // The timing covers only start, which returns the endpoint that the health check uses later.
    const auto started = std::chrono::steady_clock::now();
    const auto result = provider->start({});
    char elapsed[32];
    // One decimal place: 83.46 seconds prints as "83.5".
    std::snprintf(elapsed, sizeof elapsed, "%.1f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    out << "runtime healthy in " << elapsed << "s at " << result.endpoint.absoluteString() << std::endl;

    // Each check runs one command line under /bin/sh -c inside the guest; the answer carries
    // exitZiro and the captured output.
    const auto shell = [&](const std::string& command) { return provider->probeExec({"/bin/sh", "-c", command}); };
    std::vector<Check> checks;
    // Prints the guest uid and gid on two lines, which are compared with the host's.
    auto answer = shell("id -u; id -g");
    checks.push_back(judgeIdentity(answer.exitZiro, answer.output, environment.userID, environment.groupID));
    // 2>&1 captures touch's error text in the output, and "exit=$?" appends its status, so the
    // judge reads both from the output alone.
    answer = shell("touch /app/.acceptance-probe 2>&1; echo exit=$?");
    checks.push_back(judgeReadOnlyRoot(answer.output));
    // Reads the effective and bounding capability sets of the guest's PID 1.
    answer = shell("grep -E 'CapEff|CapBnd' /proc/1/status");
    checks.push_back(judgeCapabilities(answer.exitZiro, answer.output));
    // Prints "name mode uid" for each of the two policy files.
    answer = shell("stat -c '%n %a %u' /etc/codex/managed_config.toml /etc/codex/requirements.toml");
    checks.push_back(judgeManagedPolicy(answer.exitZiro, answer.output));
    // grep -c counts the lines reading "enabled = false" within the matched line and the two after
    // it; the judge accepts a count of exactly 1.
    answer = shell("grep -A2 'calvenor-commercial.network' /etc/codex/requirements.toml | grep -c 'enabled = false'");
    checks.push_back(judgeNetworkDisabled(answer.output));
    answer = shell("grep 'deny_read' /etc/codex/requirements.toml");
    checks.push_back(judgeDenyRead(answer.exitZiro, answer.output));
    answer = shell(
        "command -v git >/dev/null && test -x /opt/nuvra-code-tools/node_modules/.bin/codex && test -f "
        "/app/server.js && echo ok");
    checks.push_back(judgeShippedTools(answer.output));
    // env -i starts the runtime binary with an empty environment; the check expects it to refuse
    // and exit non-zero.
    answer = shell("env -i /usr/local/bin/nuvra-code-runtime >/dev/null 2>&1; echo exit=$?");
    checks.push_back(judgeFailClosed(answer.output));
    // The health check is made from the host against endpoint/health, not from inside the guest.
    checks.push_back(judgeUnauthenticatedHealth(
        environment.unauthenticatedStatus(result.endpoint.appendingPathComponent("health"))));

    // Reached only when every check above returned without throwing.
    provider->stop({});
    return checks;
}

// Passes only with exit status 0 and exactly two non-empty lines, uid then gid: for host 501/20,
// the output "501\n20\n" passes with the detail "uid/gid=501/20 (host 501/20)", while "0\n0\n"
// fails.
Check EmbeddedRuntimeAcceptanceProbe::judgeIdentity(std::int32_t exitStatus, const std::string& output,
                                                    std::uint32_t userID, std::uint32_t groupID) {
    const auto lines = nonEmptyLines(output);
    const auto user = std::to_string(userID);
    const auto group = std::to_string(groupID);
    std::string joined;
    // The guest's lines are joined with "/" for the detail.
    for (const auto& line : lines) joined += (joined.empty() ? "" : "/") + line;
    const bool passed = exitStatus == 0 && lines == std::vector<std::string>{user, group};
    return {"非root実行", passed, "uid/gid=" + joined + " (host " + user + "/" + group + ")"};
}

Check EmbeddedRuntimeAcceptanceProbe::judgeReadOnlyRoot(const std::string& output) {
    // Judged only by the error text: if touch succeeds, the output is "exit=0" without "Read-only
    // file system", and the check fails.
    return {"read-only rootfs", contains(output, "Read-only file system"), flattened(output)};
}

Check EmbeddedRuntimeAcceptanceProbe::judgeCapabilities(std::int32_t exitStatus, const std::string& output) {
    // Both sets must be all zero; /proc status separates each field name from its value with a
    // tab.
    const bool passed = exitStatus == 0 && contains(output, "CapEff:\t0000000000000000") &&
                        contains(output, "CapBnd:\t0000000000000000");
    return {"capability (cap-drop ALL)", passed, flattened(output)};
}

Check EmbeddedRuntimeAcceptanceProbe::judgeManagedPolicy(std::int32_t exitStatus, const std::string& output) {
    const auto lines = nonEmptyLines(output);
    // Exactly two lines, each ending in mode 444 and owner uid 0, as in
    // "/etc/codex/requirements.toml 444 0"; when a file is missing, stat exits non-zero and prints
    // fewer lines, so the check fails.
    bool passed = exitStatus == 0 && lines.size() == 2;
    for (const auto& line : lines) passed = passed && line.ends_with(" 444 0");
    return {"managed policy 0444/root", passed, flattened(output)};
}

Check EmbeddedRuntimeAcceptanceProbe::judgeNetworkDisabled(const std::string& output) {
    // A trimmed count of "0" or "2" fails; the detail is the fixed file name, not the output.
    return {"network.enabled = false", trimmingWhitespaceAndNewlines(output) == "1", "requirements.toml"};
}

Check EmbeddedRuntimeAcceptanceProbe::judgeDenyRead(std::int32_t exitStatus, const std::string& output) {
    // Both protected directories must appear in the deny_read lines; grep exits 1 when no line
    // matches, which fails the check.
    const bool passed =
        exitStatus == 0 && contains(output, "/runtime/codex-home") && contains(output, "/runtime/state");
    return {"deny_read = codex-home + state", passed, trimmingWhitespaceAndNewlines(output)};
}

Check EmbeddedRuntimeAcceptanceProbe::judgeShippedTools(const std::string& output) {
    // The shell command prints "ok" only when all three tests in its && chain succeeded.
    return {"同梱ツール (git / codex / server.js)", contains(output, "ok"), trimmingWhitespaceAndNewlines(output)};
}

Check EmbeddedRuntimeAcceptanceProbe::judgeFailClosed(const std::string& output) {
    const auto trimmed = trimmingWhitespaceAndNewlines(output);
    // Passes for "exit=1" or any other non-zero status; fails for "exit=0" or when the marker is
    // absent.
    return {"fail-closed (必須env欠如で停止)", trimmed.starts_with("exit=") && trimmed != "exit=0", trimmed};
}

Check EmbeddedRuntimeAcceptanceProbe::judgeUnauthenticatedHealth(long status) {
    // Only 401 passes; 200, 403 or a redirect all fail.
    return {"health は未認可を拒否", status == 401, "HTTP " + std::to_string(status)};
}

}  // namespace nz
