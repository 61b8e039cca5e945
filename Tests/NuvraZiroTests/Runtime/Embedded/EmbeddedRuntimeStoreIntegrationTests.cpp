/*
 * Runs EmbeddedRuntimeStore end to end against real files. SetUp builds image.tar with tar, gzips
 * an initfs, writes a kernel, and writes a manifest pinning their digests. A
 * ScriptedVirtualMachineImageService answers the image-service calls from its script and records
 * each one. Each store() call builds a new store over the same materials and expansion
 * directories, so reuse and re-expansion are observed across store instances. FileManager hooks
 * let tests act at the moment the expansion directory is created, and LayoutRecordingImageService
 * observes the unpacked layout.
 */
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DescribedErrorPrinting.hpp"
#include "FileContents.hpp"
#include "RawTar.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeError.hpp"
#include "Runtime/Embedded/EmbeddedRuntimeStore.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/DescribedError.hpp"
#include "ScriptedVirtualMachineImageService.hpp"
#include "Support/SHA256Digest.hpp"
#include "TemporaryDirectory.hpp"
#include "ThrownError.hpp"

namespace nz {
namespace {

using test::fileContents;
using test::ScriptedVirtualMachineImageService;
using test::TemporaryDirectory;
using test::thrownError;

// Every entry below a directory with what a write would change.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> result;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // lstat does not follow links. Inode, size and modification time together change on a
        // rename, a rewrite or an append, so two equal snapshots show that nothing under the root
        // was written.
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
    // The platform strings are fixed; only the Config part varies between tests, and std::nullopt
    // arguments leave those fields absent.
    return OCIImageConfiguration{"linux", "amd64",
                                 OCIImageConfiguration::Config{std::move(entrypoint), std::move(command),
                                                               std::move(environment), std::move(workingDirectory)}};
}

// Records what the layout directory holds when the store loads it, then answers as the script.
class LayoutRecordingImageService final : public VirtualMachineImageService {
public:
    explicit LayoutRecordingImageService(std::shared_ptr<ScriptedVirtualMachineImageService> script)
        : script_(std::move(script)) {}

    std::map<std::string, char> entries;  // relative path -> 'd' directory, 'f' regular file, '?' anything else
    std::string indexContents;

    VirtualMachineImageStore createImageStore(const std::filesystem::path& root) override {
        return script_->createImageStore(root);
    }
    std::vector<VirtualMachineImage> loadOCILayout(const VirtualMachineImageStore& store,
                                                   const std::filesystem::path& layout) override {
        // Walks the layout while the store's loadOCILayout call is in progress, before the script
        // answers. symlink_status classifies a link as a link, not by its target, so it counts as
        // '?'.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(layout)) {
            const auto status = entry.symlink_status();
            entries[std::filesystem::relative(entry.path(), layout).string()] =
                std::filesystem::is_directory(status)      ? 'd'
                : std::filesystem::is_regular_file(status) ? 'f'
                                                           : '?';
        }
        // Reads index.json from the layout, so a file archived with mode 0 must have been made
        // readable by the store.
        indexContents = fileContents(layout / "index.json");
        return script_->loadOCILayout(store, layout);
    }
    void unpackToExt4(const VirtualMachineImageStore& store, const VirtualMachineImage& image,
                      const VirtualMachinePlatform& platform, const std::filesystem::path& destination,
                      std::uint64_t capacityBytes, std::stop_token stop) override {
        script_->unpackToExt4(store, image, platform, destination, capacityBytes, stop);
    }
    OCIImageConfiguration imageConfiguration(const VirtualMachineImageStore& store, const VirtualMachineImage& image,
                                             const VirtualMachinePlatform& platform) override {
        return script_->imageConfiguration(store, image, platform);
    }

private:
    std::shared_ptr<ScriptedVirtualMachineImageService> script_;
};

// The command runs through the shell, so callers wrap paths in single quotes.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class EmbeddedRuntimeStoreIntegrationTests : public ::testing::Test {
protected:
    // Loops also call SetUp again to restore valid artifacts. Every step creates or overwrites, so
    // repeating it over existing directories is harmless.
    void SetUp() override {
        std::filesystem::create_directories(materials);
        std::filesystem::create_directories(root / "layout-source");
        std::ofstream(root / "layout-source" / "index.json") << "{}";
        // image.tar holds only index.json containing "{}", which LayoutRecordingImageService later
        // reads back.
        ASSERT_EQ(std::system(("tar -cf '" + (materials / "image.tar").string() + "' -C '" +
                               (root / "layout-source").string() + "' .")
                                  .c_str()),
                  0);
        std::ofstream(materials / "kernel.bin") << "kernel image";
        std::ofstream(root / "initfs.ext4") << "initial file system";
        // gzip -n leaves out the file name and timestamp, so the archive bytes, and hence the
        // pinned digest, depend only on the contents.
        ASSERT_EQ(std::system(("gzip -n -c '" + (root / "initfs.ext4").string() + "' > '" +
                               (materials / "initfs.ext4.gz").string() + "'")
                                  .c_str()),
                  0);
        // The manifest names registry.test/runtime:1, the script's only image. Its configuration
        // has both an entrypoint and a command, so the expected command line combines them.
        writeManifest("registry.test/runtime:1");
        images->images = {ScriptedVirtualMachineImageService::image("registry.test/runtime:1")};
        images->configurations = {
            {"registry.test/runtime:1",
             configuration(std::vector<std::string>{"/bin/runtime"}, std::vector<std::string>{"--serve"},
                           std::vector<std::string>{"A=1", "B=2"}, "/srv")}};
    }

    // Digests are read from the files as they are now. After any artifact change this must run
    // again, or verification reports tampering.
    void writeManifest(const std::string& image) {
        std::ofstream manifest(materials / "manifest.txt");
        manifest << "schemaVersion 1\nimage " << image << "\n";
        for (const auto* name : {"image.tar", "kernel.bin", "initfs.ext4.gz"}) {
            manifest << SHA256Digest::hex(fileContents(materials / name)) << " " << name << "\n";
        }
    }

    // Builds a new store on each call. Without an explicit service, the shared script answers, so
    // its call log spans every store made in a test.
    std::shared_ptr<EmbeddedRuntimeStore> store(FileManager fileManager = FileManager::system(),
                                                std::shared_ptr<VirtualMachineImageService> imageService = nullptr) {
        return std::make_shared<EmbeddedRuntimeStore>(
            URL::fileURL(materials.string(), true), URL::fileURL(expansion.string(), true),
            EmbeddedRuntimeStore::Collaborators{.fileManager = std::move(fileManager),
                                                .imageService = imageService ? imageService : images});
    }

    std::optional<EmbeddedRuntimeError> expansionError() {
        return thrownError<EmbeddedRuntimeError>([&] { store()->expandedRuntime(); });
    }

    bool exists(const char* name) const { return std::filesystem::exists(expansion / name); }

    TemporaryDirectory root{"nz-embedded-store"};
    std::filesystem::path materials = root / "materials";
    // Lies two levels below root, so the store has to create both directories.
    std::filesystem::path expansion = root / "support" / "expansion";
    std::shared_ptr<ScriptedVirtualMachineImageService> images = std::make_shared<ScriptedVirtualMachineImageService>();
};

TEST_F(EmbeddedRuntimeStoreIntegrationTests, FirstRequestExpandsInOrder) {
    const auto runtime = store()->expandedRuntime();
    // Recomputes the identity independently from the same manifest, to compare with the store's
    // result.
    const auto identity = EmbeddedRuntimeMaterials::load(URL::fileURL(materials.string(), true)).identity();
    // The command line is the entrypoint followed by the command: /bin/runtime, then --serve.
    EXPECT_EQ(runtime, (ExpandedEmbeddedRuntime{
                           identity, "registry.test/runtime:1", {"/bin/runtime", "--serve"}, {"A=1", "B=2"}, "/srv"}));
    EXPECT_EQ(fileContents(expansion / "kernel.bin"), "kernel image");
    EXPECT_EQ(fileContents(expansion / "initfs.ext4"), "initial file system");
    EXPECT_TRUE(exists("rootfs.ext4"));
    // The scratch directory used for the image store and layout is gone once the expansion
    // succeeds.
    EXPECT_FALSE(exists(".expansion-scratch"));
    // owner_all is read, write and execute for the owner only, mode 0700.
    EXPECT_EQ(std::filesystem::status(expansion).permissions(), std::filesystem::perms::owner_all);
    // The stamp records the identity and every field of the result, so a later request can answer
    // from it alone.
    EXPECT_EQ(fileContents(expansion / "expansion-stamp.json"),
              "{\"materialsIdentity\":\"" + identity +
                  "\",\"imageReference\":\"registry.test/runtime:1\",\"entrypoint\":[\"/bin/runtime\",\"--serve\"],"
                  "\"imageEnvironment\":[\"A=1\",\"B=2\"],\"workingDirectory\":\"/srv\"}");

    const auto calls = images->calls();
    // Expects four calls in order: create the image store in scratch, load the layout unpacked
    // into scratch, unpack the image to rootfs.ext4, then read the configuration.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].path, expansion / ".expansion-scratch" / "store");
    EXPECT_EQ(calls[1].path, expansion / ".expansion-scratch" / "layout");
    EXPECT_TRUE(images->layoutExistedAtLoad);
    EXPECT_EQ(calls[2].path, expansion / "rootfs.ext4");
    // 8589934592 is 8 × 2^30, a root disk of 8 GiB.
    EXPECT_EQ(calls[2].capacityBytes, 8589934592u);
    EXPECT_EQ(calls[2].platform, (VirtualMachinePlatform{"linux", "amd64", std::nullopt}));
    EXPECT_EQ(calls[3].platform, calls[2].platform);
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ReuseTouchesNothing) {
    const auto first = store()->expandedRuntime();
    const auto callsBefore = images->calls().size();
    // Reuse never reads the artifacts: without them the request still succeeds.
    for (const auto* name : {"image.tar", "kernel.bin", "initfs.ext4.gz"}) std::filesystem::remove(materials / name);
    // The snapshot is taken after the artifacts are removed. The second request must leave every
    // inode, size and time unchanged, in materials and expansion alike.
    const auto before = snapshot(root.path());

    EXPECT_EQ(store()->expandedRuntime(), first);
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
             // The JSON is valid but has no imageEnvironment key, and a stamp without that key is
             // treated as stale.
             std::ofstream(dir / "expansion-stamp.json")
                 << R"({"materialsIdentity":"x","imageReference":"r","entrypoint":["/a"]})";
         }},
        {"stamp of other materials",
         [](const auto& dir) {
             // Every key is present, but the identity does not match the materials.
             std::ofstream(dir / "expansion-stamp.json")
                 << R"({"materialsIdentity":"0","imageReference":"r","entrypoint":["/a"],"imageEnvironment":[]})";
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // A complete expansion runs before each change, so each stale condition is tested on its
        // own.
        store()->expandedRuntime();
        // An extra file shows that re-expansion clears the directory rather than writing over what
        // is there.
        std::ofstream(expansion / "leftover") << "from the earlier expansion";
        change(expansion);
        const auto callsBefore = images->calls().size();
        store()->expandedRuntime();
        // Four more service calls mean a full expansion ran again.
        EXPECT_EQ(images->calls().size(), callsBefore + 4);
        EXPECT_FALSE(exists("leftover"));
        EXPECT_TRUE(exists("expansion-stamp.json"));
    }
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, StampWithoutWorkingDirectoryAndAnImageLineChangeAreReused) {
    // The configuration has only a command, with no entrypoint and no working directory.
    images->configurations = {
        {"registry.test/runtime:1", configuration(std::nullopt, std::vector<std::string>{"/cmd"})}};
    const auto first = store()->expandedRuntime();
    EXPECT_EQ(first.workingDirectory, std::nullopt);
    EXPECT_EQ(first.entrypoint, std::vector<std::string>{"/cmd"});
    // An absent working directory is left out of the stamp, and such a stamp is still reused
    // below.
    EXPECT_EQ(fileContents(expansion / "expansion-stamp.json").find("workingDirectory"), std::string::npos);

    // Only the image line changes, so the digests and the identity stay the same. The stamp is
    // reused: the old image reference comes back and no service call is made.
    writeManifest("registry.test/other:2");
    const auto callsBefore = images->calls().size();
    EXPECT_EQ(store()->expandedRuntime().imageReference, "registry.test/runtime:1");
    EXPECT_EQ(images->calls().size(), callsBefore);
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ChangedDigestExpandsAgain) {
    store()->expandedRuntime();
    // A new kernel, re-pinned by writeManifest, gives a new identity, so the stamp no longer
    // matches.
    std::ofstream(materials / "kernel.bin") << "another kernel";
    writeManifest("registry.test/runtime:1");
    const auto callsBefore = images->calls().size();
    store()->expandedRuntime();
    EXPECT_EQ(images->calls().size(), callsBefore + 4);
    EXPECT_EQ(fileContents(expansion / "kernel.bin"), "another kernel");
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, UnreadableManifestFailsEvenWithACompleteExpansion) {
    // The manifest is read on every request, even when a matching stamp exists, so its absence
    // makes the request fail.
    store()->expandedRuntime();
    std::filesystem::remove(materials / "manifest.txt");
    EXPECT_EQ(expansionError(), EmbeddedRuntimeError::materialsUnreadable("manifest.txt is missing"));
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, TamperedOrMissingArtifactFailsBeforeTheDirectoryIsTouched) {
    // A pre-existing file in the expansion directory shows that a failed verification leaves the
    // directory untouched.
    std::filesystem::create_directories(expansion);
    std::ofstream(expansion / "old") << "old";
    // One appended byte makes the pinned digest wrong.
    std::ofstream(materials / "image.tar", std::ios::app) << "x";
    EXPECT_EQ(expansionError(), EmbeddedRuntimeError::materialsTampered("image.tar"));
    // With the file gone, the fault is materialsUnreadable; only the error case is checked here.
    std::filesystem::remove(materials / "image.tar");
    const auto error = expansionError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), EmbeddedRuntimeError::Case::materialsUnreadable);
    EXPECT_TRUE(exists("old"));
    // Verification fails before any image-service work starts.
    EXPECT_TRUE(images->calls().empty());
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, CommandLineIsEntrypointThenCommand) {
    struct Case {
        OCIImageConfiguration configuration;
        std::vector<std::string> expected;  // empty: "image declares no entrypoint"
    };
    // An empty entrypoint with an empty command, both values absent, or no Config at all each give
    // no command line.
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
        // This failure comes after the root disk is built: kernel, initfs and rootfs stay, but no
        // stamp is written and the scratch directory is gone.
        if (testCase.expected.empty()) {
            EXPECT_EQ(expansionError(), EmbeddedRuntimeError::expansionFailed("image declares no entrypoint"));
            EXPECT_TRUE(exists("kernel.bin"));
            EXPECT_TRUE(exists("initfs.ext4"));
            EXPECT_TRUE(exists("rootfs.ext4"));
            EXPECT_FALSE(exists("expansion-stamp.json"));
            EXPECT_FALSE(exists(".expansion-scratch"));
        } else {
            EXPECT_EQ(store()->expandedRuntime().entrypoint, testCase.expected);
            // Removing the stamp forces the next case to expand again. The identity is unchanged,
            // so a kept stamp would be reused and the new configuration ignored.
            std::filesystem::remove(expansion / "expansion-stamp.json");
        }
    }
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ImageChoiceAmongSeveral) {
    // Three images are listed, each given a distinct entrypoint, so the result shows which one was
    // chosen.
    images->images = {ScriptedVirtualMachineImageService::image("registry.test/first:1"),
                      ScriptedVirtualMachineImageService::image("mirror.test/registry.test/runtime:1"),
                      ScriptedVirtualMachineImageService::image("registry.test/runtime:1")};
    images->configurations = {
        {"mirror.test/registry.test/runtime:1", configuration(std::vector<std::string>{"/mirror"}, std::nullopt)},
        {"registry.test/first:1", configuration(std::vector<std::string>{"/first"}, std::nullopt)}};
    // The manifest's image appears both plain and behind a mirror prefix. The expected result is
    // the mirror-prefixed entry, which is listed earlier.
    EXPECT_EQ(store()->expandedRuntime().entrypoint, std::vector<std::string>{"/mirror"});

    writeManifest("registry.test/absent:9");
    std::ofstream(materials / "kernel.bin") << "changed";  // a new identity
    // Changing the image line alone would keep the identity. The kernel change forces a new
    // expansion, and this writeManifest pins the new kernel.
    writeManifest("registry.test/absent:9");
    // With the named image absent, the first listed image is used, and it is the image in the last
    // recorded service call.
    EXPECT_EQ(store()->expandedRuntime().entrypoint, std::vector<std::string>{"/first"});
    EXPECT_EQ(images->calls().back().image, "registry.test/first:1");

    // With no images at all, the expansion fails and the scratch directory is still removed.
    images->images.clear();
    std::ofstream(materials / "kernel.bin") << "changed again";
    writeManifest("registry.test/absent:9");
    EXPECT_EQ(expansionError(), EmbeddedRuntimeError::expansionFailed("archive contains no image"));
    EXPECT_FALSE(exists(".expansion-scratch"));
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ImageServiceErrorsPassUnchangedAndScratchGoes) {
    // Each run fails at one operation, and the VirtualMachineImageError reaches the caller as the
    // same value, not as an EmbeddedRuntimeError.
    for (const auto* operation : {"createImageStore", "loadOCILayout", "unpackToExt4", "imageConfiguration"}) {
        SCOPED_TRACE(operation);
        // Set anew on each pass, so exactly one operation fails per run.
        images->failingOperation = operation;
        images->failure = std::make_exception_ptr(VirtualMachineImageError(std::string("scripted ") + operation));
        EXPECT_EQ(thrownError<VirtualMachineImageError>([&] { store()->expandedRuntime(); }),
                  VirtualMachineImageError(std::string("scripted ") + operation));
        EXPECT_FALSE(exists(".expansion-scratch"));
        EXPECT_FALSE(exists("expansion-stamp.json"));
    }
}

// The start's stop reaches the root disk's build; a stopped expansion is never taken as done.
TEST_F(EmbeddedRuntimeStoreIntegrationTests, AStoppedExpansionEndsWithoutAStamp) {
    // Taking the lock makes the expansion directory if needed; the locked overload then accepts a
    // stop token.
    auto locked = store()->lockExpansionDirectory();
    ASSERT_TRUE(locked);
    std::stop_source stop;
    // The stop is requested before the expansion starts.
    stop.request_stop();
    EXPECT_TRUE(thrownError<CancellationError>([&] { store()->expandedRuntime(*locked, stop.get_token()); }));
    EXPECT_FALSE(exists("expansion-stamp.json"));
    // Unlike the entrypoint failure, no rootfs.ext4 is left behind.
    EXPECT_FALSE(exists("rootfs.ext4"));
    EXPECT_FALSE(exists(".expansion-scratch"));
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, RejectedCompressedInitfsNamesTheFault) {
    // The first case keeps the two gzip magic bytes and follows them with text. The second drops
    // the last 12 bytes: the 8-byte gzip trailer and the end of the compressed stream.
    const auto gzipped = fileContents(materials / "initfs.ext4.gz");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\x1f\x8b not really gzip", "initfs.ext4.gz is not gzip data"},
        {gzipped.substr(0, gzipped.size() - 12), "initfs.ext4.gz cannot be decompressed"},
    };
    for (const auto& [contents, reason] : cases) {
        SCOPED_TRACE(reason);
        std::ofstream(materials / "initfs.ext4.gz", std::ios::binary) << contents;
        // Re-pins the digests so that the fault surfaces during expansion rather than as
        // tampering.
        writeManifest("registry.test/runtime:1");
        const auto error = expansionError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), EmbeddedRuntimeError::Case::expansionFailed);
        EXPECT_TRUE(error->text().starts_with(reason)) << error->text();
        // kernel.bin is already in place and no image-service call has run, so the initfs is
        // expanded after the kernel and before the image.
        EXPECT_TRUE(exists("kernel.bin"));
        EXPECT_FALSE(exists("expansion-stamp.json"));
        EXPECT_TRUE(images->calls().empty());
    }
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ImageArchiveThatIsNoTarIsRefused) {
    std::ofstream(materials / "image.tar") << "not a tar archive at all, long enough to be looked at........";
    writeManifest("registry.test/runtime:1");
    const auto error = expansionError();
    ASSERT_TRUE(error);
    // Only the start of the text is fixed; the store may add detail after the reason.
    EXPECT_TRUE(error->text().starts_with("image.tar cannot be unpacked")) << error->text();
    EXPECT_FALSE(exists(".expansion-scratch"));
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, ImageArchiveWithADamagedHeaderIsRefused) {
    // The second header's checksum no longer matches: a reader that skips it would end at the
    // zero blocks behind it and report an archive with the first file only.
    const auto source = root / "damaged-source";
    std::filesystem::create_directories(source);
    std::ofstream(source / "index.json") << "{}";
    std::ofstream(source / "oci-layout") << "{}";
    // ustar uses 512-byte headers, and each entry's data is padded to whole 512-byte blocks.
    shell("tar --format=ustar -cf '" + (materials / "image.tar").string() + "' -C '" + source.string() +
          "' index.json oci-layout");
    {
        // index.json's header fills bytes 0 to 511 and its two data bytes take the block ending at
        // 1023. oci-layout's header therefore starts at 1024, with its checksum field at offset
        // 148 within that header.
        std::fstream archive(materials / "image.tar", std::ios::in | std::ios::out | std::ios::binary);
        archive.seekp(1024 + 148);  // the second header's checksum field
        archive << "9999999";
    }
    writeManifest("registry.test/runtime:1");
    const auto error = expansionError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->text().starts_with("image.tar cannot be unpacked")) << error->text();
    EXPECT_FALSE(exists("expansion-stamp.json"));
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, UnopenableInitfsTarget) {
    auto fileManager = FileManager::system();
    const auto create = fileManager.createDirectoryWithMode;
    // Creates the directory as usual, then plants a directory where initfs.ext4 belongs. The path
    // is compared with and without a trailing slash, since either form may arrive.
    fileManager.createDirectoryWithMode = [create, this](const std::string& path, std::optional<unsigned> mode) {
        create(path, mode);
        if (path == expansion.string() || path == expansion.string() + "/") {
            std::filesystem::create_directory(expansion / "initfs.ext4");  // a directory cannot be opened for writing
        }
    };
    EXPECT_EQ(thrownError<EmbeddedRuntimeError>([&] { store(fileManager)->expandedRuntime(); }),
              EmbeddedRuntimeError::expansionFailed("cannot open initfs.ext4"));
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, BombsStopAtTheirBoundWhileWriting) {
    const auto source = root / "bomb-source";
    const auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string reason;  // the start of the expected reason
        const char* output;  // what the bound keeps small
        std::uint64_t bound;
    };
    // Each case plants an artifact whose expansion would be far larger than the archive. An output
    // of bound 0 must not exist afterwards; otherwise it may remain but must not exceed the bound,
    // here initfsCapacityBytes for 300 MiB of zeros compressed with gzip -1.
    const std::vector<Case> cases{
        {"image.tar with a sparse 4 GiB blob",
         [&] {
             std::filesystem::create_directories(source / "blobs" / "sha256");
             // A hole of 4 GiB, then one byte.
             std::ofstream blob(source / "blobs" / "sha256" / "blob", std::ios::binary);
             // (4 << 30) − 1 is 4294967295, so writing one byte there makes a 4 GiB file with a
             // single written byte, which tar --sparse stores as a small archive.
             blob.seekp((4ll << 30) - 1);
             blob << 'x';
             blob.close();
             shell("tar --sparse -cf " + quoted(materials / "image.tar") + " -C " + quoted(source) + " .");
         },
         "image.tar unpacks to more than it holds", ".expansion-scratch", 0},
        {"image.tar that is a gzip-compressed tar",
         [&] {
             std::filesystem::create_directories(source);
             shell("head -c 64M /dev/zero > " + quoted(source / "zeros"));
             // tar -z writes a gzip stream, which is refused because it is not a tar archive.
             shell("tar -czf " + quoted(materials / "image.tar") + " -C " + quoted(source) + " zeros");
         },
         "image.tar cannot be unpacked", ".expansion-scratch", 0},
        {"initfs.ext4.gz of 300 MiB of zeros",
         [&] { shell("head -c 300M /dev/zero | gzip -1 > " + quoted(materials / "initfs.ext4.gz")); },
         "initfs.ext4 would exceed its size limit", "initfs.ext4", EmbeddedRuntimeStore::initfsCapacityBytes},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Restores valid artifacts before the case replaces one of them.
        SetUp();
        testCase.plant();
        writeManifest("registry.test/runtime:1");
        const auto error = expansionError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), EmbeddedRuntimeError::Case::expansionFailed);
        EXPECT_TRUE(error->text().starts_with(testCase.reason)) << error->text();
        if (testCase.bound == 0) {
            EXPECT_FALSE(exists(testCase.output));
        } else {
            EXPECT_LE(std::filesystem::file_size(expansion / testCase.output), testCase.bound);
        }
        EXPECT_FALSE(exists("expansion-stamp.json"));
        // Removes the source so that the next case starts without its files.
        std::filesystem::remove_all(source);
    }
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, LayoutReceivesOnlyDirectoriesAndRegularFiles) {
    // GNU tar would restore these; an absolute link at a blob's place points the store at a device.
    // Written header by header: files without any permission, which no ordinary user could archive.
    std::ofstream(materials / "image.tar", std::ios::binary)
        << test::RawTar()
               .directory("./")
               .directory("./blobs/")
               .directory("./blobs/sha256/")
               .add({"./blobs/sha256/regular", '0', 0, "", "blob"})
               .symbolicLink("./blobs/sha256/zero", "/dev/zero")
               .hardLink("./blobs/sha256/linked", "./blobs/sha256/regular")
               .add({"./blobs/sha256/fifo", '6', 0600, "", ""})
               .add({"./index.json", '0', 0, "", "{}"})
               .bytes();
    writeManifest("registry.test/runtime:1");
    auto recording = std::make_shared<LayoutRecordingImageService>(images);
    store(FileManager::system(), recording)->expandedRuntime();
    // Only the three directories, the regular blob and index.json arrive. The symbolic link, the
    // hard link and the FIFO are all left out.
    EXPECT_EQ(recording->entries,
              (std::map<std::string, char>{
                  {"blobs", 'd'}, {"blobs/sha256", 'd'}, {"blobs/sha256/regular", 'f'}, {"index.json", 'f'}}));
    // Readable whatever mode the archive gave it.
    EXPECT_EQ(recording->indexContents, "{}");
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, WhatIsUsedIsWhatWasVerified) {
    // Verification is over when the expansion directory is created, whether by the expansion
    // itself or by the lock that has to make it: the hook changes the materials right then.
    const auto replaced = root / "replacement";
    // swapped.tar holds a different index.json, so using it would show in what the layout service
    // reads.
    std::filesystem::create_directories(replaced);
    std::ofstream(replaced / "index.json") << R"({"swapped":true})";
    shell("tar -cf '" + (root / "swapped.tar").string() + "' -C '" + replaced.string() + "' .");
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<EmbeddedRuntimeError> error;  // none: expands the verified content
    };
    // Renaming over the artifacts is expected to leave the expansion using the content verified
    // before the change. Overwriting bytes in the same file, such as KERNEL over kernel at the
    // same size, is expected to be caught as tampering.
    const std::vector<Case> cases{
        {"artifacts renamed over",
         [&] {
             std::filesystem::copy_file(root / "swapped.tar", materials / "image.tar.new");
             std::filesystem::rename(materials / "image.tar.new", materials / "image.tar");
             std::ofstream(materials / "kernel.bin.new") << "another kernel";
             std::filesystem::rename(materials / "kernel.bin.new", materials / "kernel.bin");
         },
         std::nullopt},
        {"kernel.bin rewritten in place",
         [&] { std::ofstream(materials / "kernel.bin", std::ios::in | std::ios::out) << "KERNEL"; },
         EmbeddedRuntimeError::materialsTampered("kernel.bin")},
        {"image.tar rewritten in place",
         [&] { std::ofstream(materials / "image.tar", std::ios::in | std::ios::out | std::ios::binary) << "Z"; },
         EmbeddedRuntimeError::materialsTampered("image.tar")},
    };
    // A request is either plain or made after taking the lock, which creates the expansion
    // directory itself, so the hook fires under the lock.
    const std::vector<std::pair<const char*, std::function<void(EmbeddedRuntimeStore&)>>> requests{
        {"unlocked", [](EmbeddedRuntimeStore& store) { store.expandedRuntime(); }},
        {"locked",
         [](EmbeddedRuntimeStore& store) {
             auto locked = store.lockExpansionDirectory();
             ASSERT_TRUE(locked);
             store.expandedRuntime(*locked);
         }},
    };
    for (const auto& [request, expand] : requests) {
        for (const auto& testCase : cases) {
            SCOPED_TRACE(std::string(request) + ", " + testCase.name);
            SetUp();
            // Removing the expansion directory makes it be created again, so the hook fires in
            // every case.
            std::filesystem::remove_all(expansion);
            // The shared flag makes the change run only on the first creation of the expansion
            // directory.
            auto changed = std::make_shared<bool>(false);
            auto fileManager = FileManager::system();
            fileManager.createDirectoryWithMode = [create = fileManager.createDirectoryWithMode, changed, &testCase,
                                                   this](const std::string& path, std::optional<unsigned> mode) {
                create(path, mode);
                if (!*changed && (path == expansion.string() || path == expansion.string() + "/")) {
                    *changed = true;
                    testCase.change();
                }
            };
            auto recording = std::make_shared<LayoutRecordingImageService>(images);
            const auto store = this->store(fileManager, recording);
            if (testCase.error) {
                EXPECT_EQ(thrownError<EmbeddedRuntimeError>([&] { expand(*store); }), testCase.error);
                EXPECT_FALSE(exists("expansion-stamp.json"));
                EXPECT_FALSE(exists(".expansion-scratch"));
            } else {
                expand(*store);
                // The kernel and index.json are the verified ones, not the replacements.
                EXPECT_EQ(fileContents(expansion / "kernel.bin"), "kernel image");
                EXPECT_EQ(recording->indexContents, "{}");
            }
        }
    }
}

TEST_F(EmbeddedRuntimeStoreIntegrationTests, FileLocations) {
    const auto store = this->store();
    // The URLs are fixed paths under the expansion directory and are available before any
    // expansion.
    EXPECT_EQ(store->kernelURL().path(), (expansion / "kernel.bin").string());
    EXPECT_EQ(store->initfsURL().path(), (expansion / "initfs.ext4").string());
    EXPECT_EQ(store->rootfsURL().path(), (expansion / "rootfs.ext4").string());
}

}  // namespace
}  // namespace nz
