#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DescribedErrorPrinting.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeStore.hpp"
#include "Runtime/VirtualMachine/VirtualMachineImageError.hpp"
#include "ScriptedVirtualMachineImageService.hpp"
#include "Support/SHA256Digest.hpp"
#include "TemporaryDirectory.hpp"
#include "ThrownError.hpp"

namespace nz {
namespace {

using test::ScriptedVirtualMachineImageService;
using test::TemporaryDirectory;
using test::thrownError;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Every entry below a directory with what a write would change.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> result;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        result[entry.path().string()] = std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) + ":" +
                                        std::to_string(status.st_mtim.tv_sec) + "." +
                                        std::to_string(status.st_mtim.tv_nsec);
    }
    return result;
}

OCIImageConfiguration configuration(std::optional<std::vector<std::string>> entrypoint,
                                    std::optional<std::vector<std::string>> command,
                                    std::optional<std::vector<std::string>> environment = std::nullopt,
                                    std::optional<std::string> workingDirectory = std::nullopt) {
    return OCIImageConfiguration{
        "linux", "amd64",
        OCIImageConfiguration::Config{std::move(entrypoint), std::move(command), std::move(environment),
                                      std::move(workingDirectory)}};
}

class EmbeddedRuntimeStoreIntegrationTests : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(materials);
        std::filesystem::create_directories(root / "layout-source");
        std::ofstream(root / "layout-source" / "index.json") << "{}";
        ASSERT_EQ(std::system(("tar -cf '" + (materials / "image.tar").string() + "' -C '" +
                               (root / "layout-source").string() + "' .").c_str()),
                  0);
        std::ofstream(materials / "kernel.bin") << "kernel image";
        std::ofstream(root / "initfs.ext4") << "initial file system";
        ASSERT_EQ(std::system(("gzip -n -c '" + (root / "initfs.ext4").string() + "' > '" +
                               (materials / "initfs.ext4.gz").string() + "'").c_str()),
                  0);
        writeManifest("registry.test/runtime:1");
        images->images = {ScriptedVirtualMachineImageService::image("registry.test/runtime:1")};
        images->configurations = {{"registry.test/runtime:1",
                                   configuration(std::vector<std::string>{"/bin/runtime"},
                                                 std::vector<std::string>{"--serve"},
                                                 std::vector<std::string>{"A=1", "B=2"}, "/srv")}};
    }

    void writeManifest(const std::string& image) {
        std::ofstream manifest(materials / "manifest.txt");
        manifest << "schemaVersion 1\nimage " << image << "\n";
        for (const auto* name : {"image.tar", "kernel.bin", "initfs.ext4.gz"}) {
            manifest << SHA256Digest::hex(readFile(materials / name)) << " " << name << "\n";
        }
    }

    std::shared_ptr<EmbeddedRuntimeStore> store() {
        auto launcher = [this, real = EmbeddedRuntimeStore::subprocessLauncher()](
                            const Subprocess::Options& options, Subprocess::ChunkHandler onChunk) {
            launchedTools.push_back(options.executablePath);
            launchedEnvironments.push_back(options.environment);
            return real(options, std::move(onChunk));
        };
        return std::make_shared<EmbeddedRuntimeStore>(URL::fileURL(materials.string(), true),
                                                      URL::fileURL(expansion.string(), true),
                                                      EmbeddedRuntimeStore::FileManager::system(), images, launcher);
    }

    std::optional<EmbeddedRuntimeError> expansionError() {
        return thrownError<EmbeddedRuntimeError>([&] { store()->expandedRuntime(); });
    }

    bool exists(const char* name) const { return std::filesystem::exists(expansion / name); }

    TemporaryDirectory root{"nz-embedded-store"};
    std::filesystem::path materials = root / "materials";
    std::filesystem::path expansion = root / "support" / "expansion";
    std::shared_ptr<ScriptedVirtualMachineImageService> images = std::make_shared<ScriptedVirtualMachineImageService>();
    std::vector<std::string> launchedTools;
    std::vector<std::map<std::string, std::string>> launchedEnvironments;
};

TEST_F(EmbeddedRuntimeStoreIntegrationTests, FirstRequestExpandsInOrder) {
    const auto runtime = store()->expandedRuntime();
    const auto identity = EmbeddedRuntimeMaterials::load(URL::fileURL(materials.string(), true)).identity();
    EXPECT_EQ(runtime, (ExpandedEmbeddedRuntime{identity, "registry.test/runtime:1", {"/bin/runtime", "--serve"},
                                                {"A=1", "B=2"}, "/srv"}));
    EXPECT_EQ(readFile(expansion / "kernel.bin"), "kernel image");
    EXPECT_EQ(readFile(expansion / "initfs.ext4"), "initial file system");
    EXPECT_TRUE(exists("rootfs.ext4"));
    EXPECT_FALSE(exists(".expansion-scratch"));
    EXPECT_EQ(std::filesystem::status(expansion).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(readFile(expansion / "expansion-stamp.json"),
              "{\"materialsIdentity\":\"" + identity +
                  "\",\"imageReference\":\"registry.test/runtime:1\",\"entrypoint\":[\"/bin/runtime\",\"--serve\"],"
                  "\"imageEnvironment\":[\"A=1\",\"B=2\"],\"workingDirectory\":\"/srv\"}");

    EXPECT_EQ(launchedTools, (std::vector<std::string>{"/usr/bin/gunzip", "/usr/bin/tar"}));
    for (const auto& environment : launchedEnvironments) EXPECT_TRUE(environment.empty());
    const auto calls = images->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].path, expansion / ".expansion-scratch" / "store");
    EXPECT_EQ(calls[1].path, expansion / ".expansion-scratch" / "layout");
    EXPECT_TRUE(images->layoutExistedAtLoad);
    EXPECT_EQ(calls[2].path, expansion / "rootfs.ext4");
    EXPECT_EQ(calls[2].capacityBytes, 8589934592u);
    EXPECT_EQ(calls[2].platform, (VirtualMachinePlatform{"linux", "amd64", std::nullopt}));
    EXPECT_EQ(calls[3].platform, calls[2].platform);
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ReuseTouchesNothing) {
    const auto first = store()->expandedRuntime();
    launchedTools.clear();
    const auto callsBefore = images->calls().size();
    // Reuse never reads the artifacts: without them the request still succeeds.
    for (const auto* name : {"image.tar", "kernel.bin", "initfs.ext4.gz"}) std::filesystem::remove(materials / name);
    const auto before = snapshot(root.path());

    EXPECT_EQ(store()->expandedRuntime(), first);
    EXPECT_TRUE(launchedTools.empty());
    EXPECT_EQ(images->calls().size(), callsBefore);
    EXPECT_EQ(snapshot(root.path()), before);
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, EachStaleConditionExpandsAgain) {
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> changes{
        {"rootfs removed", [](const auto& dir) { std::filesystem::remove(dir / "rootfs.ext4"); }},
        {"initfs removed", [](const auto& dir) { std::filesystem::remove(dir / "initfs.ext4"); }},
        {"kernel removed", [](const auto& dir) { std::filesystem::remove(dir / "kernel.bin"); }},
        {"stamp removed", [](const auto& dir) { std::filesystem::remove(dir / "expansion-stamp.json"); }},
        {"stamp corrupt", [](const auto& dir) { std::ofstream(dir / "expansion-stamp.json") << "{\"materials"; }},
        {"stamp without imageEnvironment",
         [](const auto& dir) {
             std::ofstream(dir / "expansion-stamp.json")
                 << R"({"materialsIdentity":"x","imageReference":"r","entrypoint":["/a"]})";
         }},
        {"stamp of other materials",
         [](const auto& dir) {
             std::ofstream(dir / "expansion-stamp.json")
                 << R"({"materialsIdentity":"0","imageReference":"r","entrypoint":["/a"],"imageEnvironment":[]})";
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        store()->expandedRuntime();
        std::ofstream(expansion / "leftover") << "from the earlier expansion";
        change(expansion);
        launchedTools.clear();
        store()->expandedRuntime();
        EXPECT_EQ(launchedTools.size(), 2u);
        EXPECT_FALSE(exists("leftover"));
        EXPECT_TRUE(exists("expansion-stamp.json"));
    }
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, StampWithoutWorkingDirectoryAndAnImageLineChangeAreReused) {
    images->configurations = {{"registry.test/runtime:1", configuration(std::nullopt, std::vector<std::string>{"/cmd"})}};
    const auto first = store()->expandedRuntime();
    EXPECT_EQ(first.workingDirectory, std::nullopt);
    EXPECT_EQ(first.entrypoint, std::vector<std::string>{"/cmd"});
    EXPECT_EQ(readFile(expansion / "expansion-stamp.json").find("workingDirectory"), std::string::npos);

    writeManifest("registry.test/other:2");
    launchedTools.clear();
    EXPECT_EQ(store()->expandedRuntime().imageReference, "registry.test/runtime:1");
    EXPECT_TRUE(launchedTools.empty());
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ChangedDigestExpandsAgain) {
    store()->expandedRuntime();
    std::ofstream(materials / "kernel.bin") << "another kernel";
    writeManifest("registry.test/runtime:1");
    launchedTools.clear();
    store()->expandedRuntime();
    EXPECT_EQ(launchedTools.size(), 2u);
    EXPECT_EQ(readFile(expansion / "kernel.bin"), "another kernel");
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, UnreadableManifestFailsEvenWithACompleteExpansion) {
    store()->expandedRuntime();
    std::filesystem::remove(materials / "manifest.txt");
    EXPECT_EQ(expansionError(), EmbeddedRuntimeError::materialsUnreadable("manifest.txt is missing"));
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, TamperedOrMissingArtifactFailsBeforeTheDirectoryIsTouched) {
    std::filesystem::create_directories(expansion);
    std::ofstream(expansion / "old") << "old";
    std::ofstream(materials / "image.tar", std::ios::app) << "x";
    EXPECT_EQ(expansionError(), EmbeddedRuntimeError::materialsTampered("image.tar"));
    std::filesystem::remove(materials / "image.tar");
    const auto error = expansionError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), EmbeddedRuntimeError::Case::materialsUnreadable);
    EXPECT_TRUE(exists("old"));
    EXPECT_TRUE(launchedTools.empty());
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, CommandLineIsEntrypointThenCommand) {
    struct Case {
        OCIImageConfiguration configuration;
        std::vector<std::string> expected;  // empty: "image declares no entrypoint"
    };
    const std::vector<Case> cases{
        {configuration(std::nullopt, std::vector<std::string>{"/cmd", "-x"}), {"/cmd", "-x"}},
        {configuration(std::vector<std::string>{"/entry"}, std::vector<std::string>{"/cmd"}), {"/entry", "/cmd"}},
        {configuration(std::vector<std::string>{"/entry"}, std::nullopt), {"/entry"}},
        {configuration(std::vector<std::string>{}, std::vector<std::string>{}), {}},
        {configuration(std::nullopt, std::nullopt), {}},
        {OCIImageConfiguration{"linux", "amd64", std::nullopt}, {}},
    };
    for (const auto& testCase : cases) {
        images->configurations = {{"registry.test/runtime:1", testCase.configuration}};
        if (testCase.expected.empty()) {
            EXPECT_EQ(expansionError(), EmbeddedRuntimeError::expansionFailed("image declares no entrypoint"));
            EXPECT_TRUE(exists("kernel.bin"));
            EXPECT_TRUE(exists("initfs.ext4"));
            EXPECT_TRUE(exists("rootfs.ext4"));
            EXPECT_FALSE(exists("expansion-stamp.json"));
            EXPECT_FALSE(exists(".expansion-scratch"));
        } else {
            EXPECT_EQ(store()->expandedRuntime().entrypoint, testCase.expected);
            std::filesystem::remove(expansion / "expansion-stamp.json");
        }
    }
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ImageChoiceAmongSeveral) {
    images->images = {ScriptedVirtualMachineImageService::image("registry.test/first:1"),
                      ScriptedVirtualMachineImageService::image("mirror.test/registry.test/runtime:1"),
                      ScriptedVirtualMachineImageService::image("registry.test/runtime:1")};
    images->configurations = {{"mirror.test/registry.test/runtime:1",
                               configuration(std::vector<std::string>{"/mirror"}, std::nullopt)},
                              {"registry.test/first:1", configuration(std::vector<std::string>{"/first"}, std::nullopt)}};
    EXPECT_EQ(store()->expandedRuntime().entrypoint, std::vector<std::string>{"/mirror"});

    writeManifest("registry.test/absent:9");
    std::ofstream(materials / "kernel.bin") << "changed";  // a new identity
    writeManifest("registry.test/absent:9");
    EXPECT_EQ(store()->expandedRuntime().entrypoint, std::vector<std::string>{"/first"});
    EXPECT_EQ(images->calls().back().image, "registry.test/first:1");

    images->images.clear();
    std::ofstream(materials / "kernel.bin") << "changed again";
    writeManifest("registry.test/absent:9");
    EXPECT_EQ(expansionError(), EmbeddedRuntimeError::expansionFailed("archive contains no image"));
    EXPECT_FALSE(exists(".expansion-scratch"));
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ImageServiceErrorsPassUnchangedAndScratchGoes) {
    for (const auto* operation : {"createImageStore", "loadOCILayout", "unpackToExt4", "imageConfiguration"}) {
        SCOPED_TRACE(operation);
        images->failingOperation = operation;
        images->failure = std::make_exception_ptr(VirtualMachineImageError(std::string("scripted ") + operation));
        EXPECT_EQ(thrownError<VirtualMachineImageError>([&] { store()->expandedRuntime(); }),
                  VirtualMachineImageError(std::string("scripted ") + operation));
        EXPECT_FALSE(exists(".expansion-scratch"));
        EXPECT_FALSE(exists("expansion-stamp.json"));
    }
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, RejectedCompressedInitfsReportsTheStatus) {
    std::ofstream(materials / "initfs.ext4.gz") << "\x1f\x8b not really gzip";
    writeManifest("registry.test/runtime:1");
    EXPECT_EQ(expansionError(), EmbeddedRuntimeError::expansionFailed("gunzip exited with 1"));
    EXPECT_TRUE(exists("kernel.bin"));
    EXPECT_TRUE(exists("initfs.ext4"));
    EXPECT_FALSE(exists("expansion-stamp.json"));
    EXPECT_TRUE(images->calls().empty());
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ToolFailuresNameTheTool) {
    std::ofstream(materials / "image.tar") << "not a tar archive at all, long enough to be looked at........";
    writeManifest("registry.test/runtime:1");
    const auto error = expansionError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->text() == "tar exited with 2" || error->text() == "tar exited with 1") << error->text();
    EXPECT_FALSE(exists(".expansion-scratch"));

    auto failingLaunch = [](const Subprocess::Options&, Subprocess::ChunkHandler) -> Subprocess::Termination {
        throw SubprocessError(ENOENT);
    };
    EmbeddedRuntimeStore store(URL::fileURL(materials.string(), true), URL::fileURL(expansion.string(), true),
                               EmbeddedRuntimeStore::FileManager::system(), images, failingLaunch);
    EXPECT_EQ(thrownError<EmbeddedRuntimeError>([&] { store.expandedRuntime(); }),
              EmbeddedRuntimeError::expansionFailed("/usr/bin/gunzip could not be launched"));
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, UnopenableInitfsTarget) {
    EmbeddedRuntimeStore::FileManager fileManager = EmbeddedRuntimeStore::FileManager::system();
    const auto create = fileManager.createDirectory;
    fileManager.createDirectory = [create, this](const std::string& path, std::optional<unsigned> mode) {
        create(path, mode);
        if (path == expansion.string() || path == expansion.string() + "/") {
            std::filesystem::create_directory(expansion / "initfs.ext4");  // a directory cannot be opened for writing
        }
    };
    EmbeddedRuntimeStore store(URL::fileURL(materials.string(), true), URL::fileURL(expansion.string(), true),
                               fileManager, images, EmbeddedRuntimeStore::subprocessLauncher());
    EXPECT_EQ(thrownError<EmbeddedRuntimeError>([&] { store.expandedRuntime(); }),
              EmbeddedRuntimeError::expansionFailed("cannot open initfs.ext4"));
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, FileLocations) {
    const auto store = this->store();
    EXPECT_EQ(store->kernelURL().path(), (expansion / "kernel.bin").string());
    EXPECT_EQ(store->initfsURL().path(), (expansion / "initfs.ext4").string());
    EXPECT_EQ(store->rootfsURL().path(), (expansion / "rootfs.ext4").string());
}

}  // namespace
}  // namespace nz
