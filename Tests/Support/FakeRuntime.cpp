#include "FakeRuntime.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestPaths.hpp"

namespace nz::test {

namespace {

// Default stream formatting, so 0.25 becomes "0.25" and 2.0 becomes "2", which the runtime's
// std::stod reads back as the same value.
std::string seconds(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

std::filesystem::path fakeRuntimePath() { return standInDirectory() / "fake-runtime"; }

std::vector<std::string> FakeRuntimeOptions::arguments() const {
    std::vector<std::string> result;
    if (exitStatus) {
        result.insert(result.end(), {"--exit", std::to_string(*exitStatus)});
        // The delay goes out only with an exit status, because the runtime acts on a delay only
        // when --exit is also given.
        if (exitDelaySeconds > 0) result.insert(result.end(), {"--exit-delay", seconds(exitDelaySeconds)});
    }
    if (healthyAfterSeconds > 0) result.insert(result.end(), {"--healthy-after", seconds(healthyAfterSeconds)});
    if (neverHealthy) result.push_back("--never-healthy");
    if (ignoreSIGTERM) result.push_back("--ignore-sigterm");
    // Each line is its own "--stdout LINE" pair, and the runtime appends them in order, so the
    // printed order matches the vector's.
    for (const auto& line : standardOutputLines) result.insert(result.end(), {"--stdout", line});
    for (const auto& line : standardErrorLines) result.insert(result.end(), {"--stderr", line});
    if (dumpFile) result.insert(result.end(), {"--dump", dumpFile->string()});
    if (logRequests) result.push_back("--log-requests");
    return result;
}

void FakeRuntimeOptions::writeArgumentsFile(const std::filesystem::path& executable) const {
    std::ofstream output(executable.string() + ".arguments");
    for (const auto& argument : arguments()) output << argument << '\n';
    // A failed flush throws. An argument that holds a line feed is written as two lines and read
    // back as two arguments.
    if (!output.flush()) throw std::runtime_error("cannot write " + executable.string() + ".arguments");
}

std::optional<FakeRuntimeDump> FakeRuntimeDump::read(const std::filesystem::path& file) {
    std::ifstream input(file);
    // A missing file gives nothing. A present file is complete, since the runtime renames it into
    // place, but a malformed record or a missing key throws from parse or at().
    if (!input) return std::nullopt;
    const auto record = nlohmann::json::parse(input);
    FakeRuntimeDump dump;
    dump.arguments = record.at("arguments").get<std::vector<std::string>>();
    dump.environment = record.at("environment").get<std::map<std::string, std::string>>();
    // The runtime writes null for absent standard input or credentials, and those fields stay
    // empty optionals.
    if (record.at("standardInput").is_string()) dump.standardInput = record["standardInput"].get<std::string>();
    dump.tokenSource = record.at("tokenSource").get<std::string>();
    dump.token = record.at("token").get<std::string>();
    if (record.at("credentials").is_string()) dump.credentials = record["credentials"].get<std::string>();
    dump.processIdentifier = record.at("pid").get<pid_t>();
    dump.workingDirectory = record.at("workingDirectory").get<std::string>();
    return dump;
}

std::optional<FakeRuntimeDump> FakeRuntimeDump::waitFor(const std::filesystem::path& file,
                                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The deadline is checked only after a read, so even a zero timeout reads the file once.
        if (auto dump = read(file)) return dump;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace nz::test
