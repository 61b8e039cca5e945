// Layouts made to hurt the store that loads them: indexes that fan out without end, and blobs or
// documents that are links to devices, FIFOs or larger than their descriptors say.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "DescribedErrorPrinting.hpp"
#include "Runtime/VirtualMachineImage/OCIImageStore.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/SHA256Digest.hpp"
#include "TemporaryDirectory.hpp"
#include "ThrownError.hpp"

namespace nz {
namespace {

using nlohmann::json;
using test::TemporaryDirectory;
using test::thrownError;

// These are the descriptor media types that index and manifest blobs carry in the layout.
constexpr const char* indexType = "application/vnd.oci.image.index.v1+json";
constexpr const char* manifestType = "application/vnd.oci.image.manifest.v1+json";

// Writes an OCI layout blob by blob; each write answers the blob's descriptor.
class LayoutWriter {
public:
    // Creates the sha256 blob directory and the oci-layout marker before any blob is written.
    // index.json comes last, through writeIndexFile.
    explicit LayoutWriter(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ / "blobs" / "sha256");
        std::ofstream(root_ / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
    }

    json blob(const std::string& mediaType, const std::string& contents) {
        // Blobs are content-addressed, so identical contents land in the same file. The 100
        // identical children of an index therefore share one blob.
        const auto hex = SHA256Digest::hex(contents);
        std::ofstream(root_ / "blobs" / "sha256" / hex, std::ios::binary) << contents;
        // The size comes from the same string that was written, so descriptor and file agree until
        // a test alters the file.
        return json{{"mediaType", mediaType}, {"digest", "sha256:" + hex}, {"size", contents.size()}};
    }
    json index(const json& manifests) {
        // An index blob lists the given descriptors under "manifests". It can nest, because its
        // own descriptor may go into another index.
        return blob(indexType, json{{"schemaVersion", 2}, {"manifests", manifests}}.dump());
    }
    // A manifest of a configuration and one layer, for linux/amd64.
    json manifest(const std::string& layerContents) {
        const auto config = blob("application/vnd.oci.image.config.v1+json",
                                 R"({"os":"linux","architecture":"amd64","config":{"Cmd":["/run"]}})");
        const auto layer = blob("application/vnd.oci.image.layer.v1.tar", layerContents);
        auto descriptor =
            blob(manifestType, json{{"schemaVersion", 2}, {"config", config}, {"layers", {layer}}}.dump());
        // The platform is set on the returned descriptor only, not inside the manifest blob, as
        // index entries carry it.
        descriptor["platform"] = json{{"os", "linux"}, {"architecture", "amd64"}};
        return descriptor;
    }
    void writeIndexFile(const json& descriptor) {
        auto named = descriptor;
        // This annotation is what load reports back as the image's referenceName.
        named["annotations"] = json{{"org.opencontainers.image.ref.name", "registry.test/hostile:1"}};
        std::ofstream(root_ / "index.json") << json{{"schemaVersion", 2}, {"manifests", {named}}}.dump();
    }
    std::filesystem::path blobPath(const json& descriptor) const {
        // substr(7) drops the seven characters "sha256:", leaving the hex file name.
        return root_ / "blobs" / "sha256" / descriptor["digest"].get<std::string>().substr(7);
    }

private:
    std::filesystem::path root_;
};

class OCILayoutHostileIntegrationTests : public ::testing::Test {
protected:
    std::vector<VirtualMachineImage> load() {
        // Each load makes the store under root/store afresh, which is why the second test removes
        // it between cases.
        const auto store = images.createImageStore(root / "store");
        return images.loadOCILayout(store, root / "layout");
    }
    std::optional<VirtualMachineImageError> loadError() {
        return thrownError<VirtualMachineImageError>([&] { load(); });
    }

    // root is declared before layout because layout's path is built from it during member
    // initialization.
    TemporaryDirectory root{"nz-oci-hostile"};
    LayoutWriter layout{root / "layout"};
    OCIImageStore images{ExtFilesystemBuilder::system()};
};

TEST_F(OCILayoutHostileIntegrationTests, IndexesListingTheNextManyTimesAreWalkedOnce) {
    // Eight levels of indexes, each naming the next a hundred times: 100^8 walks unless every
    // digest is visited once.
    json child = layout.manifest("layer");
    // json(std::vector<json>(100, child)) is an array of 100 identical descriptors. Each level
    // wraps the previous one, giving eight nested indexes.
    for (int level = 0; level < 8; ++level) child = layout.index(json(std::vector<json>(100, child)));
    layout.writeIndexFile(child);

    const auto loaded = load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].referenceName, "registry.test/hostile:1");
    std::size_t blobs = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(root / "store" / "blobs" / "sha256")) {
        ++blobs;
    }
    // Eleven files means each distinct digest was stored once, however many times the indexes
    // named it.
    EXPECT_EQ(blobs, 8u + 3u);  // the indexes, the manifest, its configuration and its layer
    // The platform asks for linux/amd64 with no variant, matching the descriptor that manifest
    // gives.
    const auto configuration = images.imageConfiguration(VirtualMachineImageStore{root / "store"}, loaded[0],
                                                         VirtualMachinePlatform{"linux", "amd64", std::nullopt});
    EXPECT_EQ(configuration.config->command, std::vector<std::string>{"/run"});
}

TEST_F(OCILayoutHostileIntegrationTests, OnlyRegularFilesOfTheirDeclaredSizeAreRead) {
    const auto manifest = layout.manifest("layer bytes");
    layout.writeIndexFile(manifest);
    // The layer's descriptor is read back from the manifest blob on disk, since manifest returns
    // only the manifest's own descriptor.
    const auto layerDescriptor = json::parse(std::ifstream(layout.blobPath(manifest)))["layers"][0];
    const auto layer = layout.blobPath(layerDescriptor);
    const auto manifestBlob = layout.blobPath(manifest);
    const auto indexFile = root / "layout" / "index.json";

    const auto fifo = [](const std::filesystem::path& path) {
        std::filesystem::remove(path);
        // A FIFO has no data and no end. Opening it for reading would wait for a writer, so it
        // must be refused by its type.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    const auto linkToZero = [](const std::filesystem::path& path) {
        std::filesystem::remove(path);
        // The link points to an endless character device, so the check has to look past the link
        // to what it names.
        std::filesystem::create_symlink("/dev/zero", path);
    };
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::function<void(const std::filesystem::path&)> plant;
        std::string message;
    };
    // Messages name blobs by digest, taken from the descriptors the layout holds.
    const std::string layerName = "blob " + layerDescriptor["digest"].get<std::string>();
    const std::string manifestName = "blob " + manifest["digest"].get<std::string>();
    const std::vector<Case> cases{
        {"layer is a FIFO", layer, fifo, layerName + " in the layout is not a regular file"},
        {"layer links to /dev/zero", layer, linkToZero, layerName + " in the layout is not a regular file"},
        {"layer longer than its descriptor", layer,
         [](const auto& path) { std::ofstream(path, std::ios::app) << "more"; },
         layerName + " does not match its descriptor's size"},
        {"manifest is a FIFO", manifestBlob, fifo, manifestName + " in the layout is not a regular file"},
        {"manifest links to /dev/zero", manifestBlob, linkToZero,
         manifestName + " in the layout is not a regular file"},
        {"index.json is a FIFO", indexFile, fifo, "index.json is not a regular file"},
        {"index.json links to /dev/zero", indexFile, linkToZero, "index.json is not a regular file"},
        {"index.json beyond the document bound", indexFile,
         [](const auto& path) { std::filesystem::resize_file(path, 64ull * 1024 * 1024 * 1024); },
         "index.json is too large"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto saved = root / "saved";
        // copy_file fails if saved already exists, so each case depends on the previous rename
        // having consumed it.
        std::filesystem::copy_file(testCase.path, saved);
        testCase.plant(testCase.path);
        EXPECT_EQ(loadError(), VirtualMachineImageError(testCase.message));
        std::filesystem::remove(testCase.path);
        std::filesystem::rename(saved, testCase.path);
        // Clearing the store means each case loads into an empty store, with nothing the previous
        // case stored.
        std::filesystem::remove_all(root / "store");
    }
    // The final load succeeding shows every planted file was restored to its genuine contents.
    EXPECT_EQ(load().size(), 1u);
}

}  // namespace
}  // namespace nz
