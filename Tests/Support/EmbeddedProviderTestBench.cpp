/*
 * Builds the fixtures an embedded runtime provider needs under a temporary root. These are the
 * materials (an image layout tar, a kernel, a gzipped initial file system, and a manifest of their
 * SHA-256 digests), a scripted image service, and a probe tree restricted to its owner.
 * configuration() and collaborators() then assemble providers whose network, machines, health
 * checks, clock and identifiers come from this bench, and count each use.
 */
#include "EmbeddedProviderTestBench.hpp"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <fstream>
#include <sstream>

#include "FileContents.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeAcceptanceProbe.hpp"
#include "Support/SHA256Digest.hpp"

namespace nz::test {

namespace {

namespace fs = std::filesystem;

// Any nonzero status, including a shell that could not start, throws with the command's text.
void runShell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Pads the hex value to 24 digits; for example, 1 gives 23 zeros followed by "1".
std::string hexName(int number) {
    std::ostringstream text;
    text << std::hex << std::setw(24) << std::setfill('0') << number;
    return text.str();
}

}  // namespace

EmbeddedProviderTestBench::EmbeddedProviderTestBench()
    : materials(root / "materials"), expansion(root / "expansion"), state(root / "probe" / "state") {
    fs::create_directories(materials);
    fs::create_directories(root / "layout-source");
    std::ofstream(root / "layout-source" / "index.json") << "{}";
    runShell("tar -cf '" + (materials / "image.tar").string() + "' -C '" + (root / "layout-source").string() + "' .");
    // Each ofstream here is a temporary closed at the end of its statement, so the file is
    // complete before its digest is taken below.
    std::ofstream(materials / "kernel.bin") << "kernel image";
    std::ofstream(root / "initfs.ext4") << "initial file system";
    // With -n, gzip stores no name or timestamp, so the compressed bytes and their digest are the
    // same on every run.
    runShell("gzip -n -c '" + (root / "initfs.ext4").string() + "' > '" + (materials / "initfs.ext4.gz").string() +
             "'");
    {
        // Each digest line reads "<hex> <name>". The block closes the stream once the manifest is
        // written.
        std::ofstream manifest(materials / "manifest.txt");
        manifest << "schemaVersion 1\nimage registry.test/runtime:1\n";
        for (const auto* name : {"image.tar", "kernel.bin", "initfs.ext4.gz"}) {
            manifest << SHA256Digest::hex(fileContents(materials / name)) << " " << name << "\n";
        }
    }
    // The image service knows a single image, and its configuration is given for that same
    // reference.
    images->images = {ScriptedVirtualMachineImageService::image("registry.test/runtime:1")};
    images->configurations = {
        {"registry.test/runtime:1",
         OCIImageConfiguration{
             "linux", "amd64",
             OCIImageConfiguration::Config{std::vector<std::string>{"/usr/local/bin/runtime"}, std::nullopt,
                                           std::vector<std::string>{"PATH=/bin"}, std::string("/app")}}}};
    for (const auto* name : EmbeddedRuntimeAcceptanceProbe::runtimeDirectoryNames) {
        fs::create_directories(root / "probe" / name);
    }
    // The iterator does not visit its own root, so root/probe gets owner-only permissions in a
    // separate step.
    for (const auto& entry : fs::recursive_directory_iterator(root / "probe")) {
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::permissions(root / "probe", fs::perms::owner_all, fs::perm_options::replace);
    // The owner is made only after the tree is in place; provider() takes its user and group ids
    // from it.
    owner.emplace(root.path());
}

EmbeddedRuntimeConfiguration EmbeddedProviderTestBench::configuration() const {
    // The probe's tree, with credentials to hand over, limits of its own for the scripted
    // machines to report back, and timings short enough for tests.
    auto configuration = EmbeddedRuntimeAcceptanceProbe::configuration(materials, expansion, root / "probe");
    // A credential in the environment lets tests check where it is handed over.
    configuration.environment = {{"GH_TOKEN", "delivery-secret"}};
    configuration.startupTimeout = 5;
    configuration.shutdownTimeout = 1;
    configuration.healthPollInterval = 0.01;
    configuration.cpuCount = 2;
    configuration.memoryLimitGigabytes = 1;
    configuration.openFileSoftLimit = 1024;
    configuration.openFileHardLimit = 2048;
    return configuration;
}

// Every provider made here shares images, network and the counters. Each machine-service request
// makes a new scripted machine from machineScript and keeps it in machines for later inspection.
EmbeddedContainerRuntimeProvider::Collaborators EmbeddedProviderTestBench::collaborators(
    EmbeddedRuntimeConfiguration configuration, std::uint32_t userID, std::uint32_t groupID) {
    auto store = std::make_shared<EmbeddedRuntimeStore>(
        configuration.materialsDirectory, configuration.expansionDirectory,
        EmbeddedRuntimeStore::Collaborators{.fileManager = FileManager::system(), .imageService = images});
    return EmbeddedContainerRuntimeProvider::Collaborators{
        .configuration = std::move(configuration),
        .store = std::move(store),
        .makeNetwork =
            [this] {
                ++networksMade;
                // The same network object is returned for every request; only the count changes.
                return network;
            },
        .makeMachineService =
            [this] {
                auto machine = std::make_shared<ScriptedVirtualMachineService>(machineScript);
                machines.push_back(machine);
                return machine;
            },
        .makeSocketDirectory = [this] { return MachineSocketDirectory::make(root.path()); },
        .healthChecker = RuntimeEndpointHealthChecker{[this](const URL&, const std::optional<RuntimeAuthorization>&,
                                                             std::stop_token) {
            ++healthChecks;
            // Each check is counted and answered by the bench's current healthy() value.
            return healthy();
        }},
        .authorizationFactory = RuntimeAuthorizationFactory::secure(),
        .now = [this] { return now(); },
        .containerIdentifierFactory = [this] { return "nuvra-code-" + hexName(++launches); },
        .bootstrapIdentifierFactory = [this] { return hexName(launches) + "00000000"; },
        .runtimeUserID = userID,
        .runtimeGroupID = groupID,
    };
}

std::shared_ptr<EmbeddedContainerRuntimeProvider> EmbeddedProviderTestBench::provider() {
    // Uses the default configuration and the ids of the owner created in the constructor.
    return provider(configuration(), owner->userID(), owner->groupID());
}

std::shared_ptr<EmbeddedContainerRuntimeProvider> EmbeddedProviderTestBench::provider(
    EmbeddedRuntimeConfiguration configuration, std::uint32_t userID, std::uint32_t groupID) {
    return std::make_shared<EmbeddedContainerRuntimeProvider>(collaborators(std::move(configuration), userID, groupID));
}

std::vector<std::string> EmbeddedProviderTestBench::stateFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state)) names.push_back(entry.path().filename().string());
    // Sorted so that results do not depend on the order in which the directory is listed.
    std::sort(names.begin(), names.end());
    return names;
}

std::shared_ptr<ScriptedVirtualMachineService> EmbeddedProviderTestBench::lastMachine() const {
    // Null until the provider has asked for a machine service.
    return machines.empty() ? nullptr : machines.back();
}

}  // namespace nz::test
