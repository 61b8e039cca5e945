/*
 * Applies gzip tar layers, built entry by entry with libarchive, to a temporary tree through
 * OCILayerApplier, and checks which layers it refuses and what it leaves behind. Each test makes a
 * Workspace, writes blobs with LayerBlob and finishes them to get their digests. It then passes
 * them to applied, which turns a thrown VirtualMachineImageError into its description. The cases
 * cover depth, path-length and byte-budget bounds, whiteouts that name nothing, damaged headers,
 * non-regular blobs and writes that fail on a full disk. The last case is an OCIImageStore that
 * must give up before it ever runs its ext4 builder.
 */
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <climits>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcessAnswer.hpp"
#include "DescribedErrorPrinting.hpp"
#include "Runtime/VirtualMachine/OCIImageStore.hpp"
#include "Runtime/VirtualMachine/OCILayerApplier.hpp"
#include "Runtime/VirtualMachine/VirtualMachineImageError.hpp"
#include "Support/SHA256Digest.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

using test::answerFromChild;
using test::TemporaryDirectory;
constexpr std::uint64_t mebibyte = 1024 * 1024;

// Reads in 64 KiB chunks. The loop runs once more after a short final read because gcount is still
// positive, so the tail is hashed too.
std::string fileDigest(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    SHA256Digest digest;
    std::vector<char> buffer(1 << 16);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
        digest.update(buffer.data(), static_cast<std::size_t>(file.gcount()));
    }
    return "sha256:" + digest.finalHex();
}

// Writes a layer blob entry by entry (pax, gzip-compressed), so a test can give it what no
// directory on disk can hold: ".wh.." names, thousands of levels, gigabytes of zeros.
class LayerBlob {
public:
    // Uses the restricted pax format with a gzip filter, written straight to path; the archive
    // stays open until finish.
    explicit LayerBlob(std::filesystem::path path) : path_(std::move(path)), archive_(archive_write_new()) {
        archive_write_set_format_pax_restricted(archive_);
        archive_write_add_filter_gzip(archive_);
        archive_write_open_filename(archive_, path_.c_str());
    }
    ~LayerBlob() { archive_write_free(archive_); }
    LayerBlob(const LayerBlob&) = delete;
    LayerBlob& operator=(const LayerBlob&) = delete;

    LayerBlob& directory(const std::string& path) { return add(path, AE_IFDIR, 0755, ""); }
    LayerBlob& file(const std::string& path, const std::string& contents) {
        return add(path, AE_IFREG, 0644, contents);
    }
    // A file of that many zero bytes, streamed: the blob stays small whatever the size.
    LayerBlob& zeros(const std::string& path, std::uint64_t size) {
        // The header declares the full size first, then the data follows in 1 MiB blocks with the
        // last one cut short. For example, 4 MiB - 20 is written as three whole blocks and one
        // block of 1 MiB - 20 bytes.
        header(path, AE_IFREG, 0644, size);
        const std::string block(mebibyte, '\0');
        for (std::uint64_t left = size; left > 0;) {
            const auto count = std::min<std::uint64_t>(left, block.size());
            archive_write_data(archive_, block.data(), count);
            left -= count;
        }
        return *this;
    }
    // Closes the blob and answers its digest ("sha256:...").
    std::string finish() {
        // Closing flushes the gzip stream, so the digest taken after it covers the complete blob.
        archive_write_close(archive_);
        return fileDigest(path_);
    }

private:
    // Entries with empty contents, directories included, get a header and no data.
    LayerBlob& add(const std::string& path, unsigned type, unsigned mode, const std::string& contents) {
        header(path, type, mode, contents.size());
        if (!contents.empty()) archive_write_data(archive_, contents.data(), contents.size());
        return *this;
    }
    // Every entry gets the same shape of header: path, type, permissions and size. The entry is
    // freed as soon as the header is written.
    void header(const std::string& path, unsigned type, unsigned mode, std::uint64_t size) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, path.c_str());
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, mode);
        archive_entry_set_size(entry, static_cast<la_int64_t>(size));
        archive_write_header(archive_, entry);
        archive_entry_free(entry);
    }

    std::filesystem::path path_;
    struct archive* archive_;
};

// "" when the layer applies, else the error's description.
std::string applied(OCILayerApplier& applier, const std::filesystem::path& blob, const std::string& digest) {
    try {
        applier.apply(blob, digest);
        return "";
    } catch (const VirtualMachineImageError& error) {
        return error.description();
    }
}

// Bytes the regular files below root take on disk (their sizes may say more: libarchive extends
// a file it abandons to its declared size, sparsely).
std::uint64_t bytesHeld(const std::filesystem::path& root) {
    // lstat keeps symlinks from being followed. st_blocks counts 512-byte units, so the total is
    // allocated bytes rather than declared sizes.
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            total += static_cast<std::uint64_t>(status.st_blocks) * 512;
        }
    }
    return total;
}

// tree sits inside root, so files placed beside it in root lie outside what the applier writes to.
struct Workspace {
    TemporaryDirectory root{"nz-layer-applier"};
    std::filesystem::path tree = root / "tree";
    Workspace() { std::filesystem::create_directories(tree); }
};

TEST(OCILayerApplierIntegrationTests, RefusesEntriesBeyondTheBoundsAndWhiteoutsOfNoName) {
    struct Case {
        std::string name;
        std::function<void(LayerBlob&)> entries;
        std::string message;
    };
    // Builds depth copies of name, each followed by a slash; for example, nested(3, "d") gives
    // d/d/d/.
    const auto nested = [](int depth, const std::string& name) {
        std::string path;
        for (int i = 0; i < depth; ++i) path += name + "/";
        return path;
    };
    // A file under 256 directories is 257 components deep, and 17 names of 250 bytes with their
    // slashes make 4,267 bytes before the file name. In OCI layers a .wh. prefix deletes the name
    // after it, so .wh..., .wh.. and .wh. would name .., . and nothing.
    const std::vector<Case> cases{
        {"3,000 nested directories",
         [&](LayerBlob& layer) {
             for (int depth = 1; depth <= 3000; ++depth) layer.directory(nested(depth, "d"));
         },
         "nested more than 256 deep"},
        {"a file 257 deep", [&](LayerBlob& layer) { layer.file(nested(256, "d") + "f", "x"); },
         "nested more than 256 deep"},
        {"a path beyond PATH_MAX", [&](LayerBlob& layer) { layer.file(nested(17, std::string(250, 'n')) + "f", "x"); },
         "has a path longer than"},
        {".wh... in a directory", [](LayerBlob& layer) { layer.file("keep/.wh...", ""); }, "names no entry"},
        {".wh.. in a directory", [](LayerBlob& layer) { layer.file("keep/.wh..", ""); }, "names no entry"},
        {".wh. in a directory", [](LayerBlob& layer) { layer.file("keep/.wh.", ""); }, "names no entry"},
        {".wh... at the top", [](LayerBlob& layer) { layer.file(".wh...", ""); }, "names no entry"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        std::ofstream(workspace.root / "beside") << "outside the tree";
        OCILayerApplier applier(workspace.tree, 64 * mebibyte);
        LayerBlob lower(workspace.root / "lower");
        lower.file("keep/file", "kept");
        // A lower layer lands first, so each refusal can be checked to leave earlier content and
        // the file beside the tree intact.
        ASSERT_EQ(applied(applier, workspace.root / "lower", lower.finish()), "");
        LayerBlob hostile(workspace.root / "hostile");
        testCase.entries(hostile);

        EXPECT_NE(applied(applier, workspace.root / "hostile", hostile.finish()).find(testCase.message),
                  std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(workspace.tree / "keep" / "file"));
        EXPECT_TRUE(std::filesystem::exists(workspace.root / "beside"));
    }
}

TEST(OCILayerApplierIntegrationTests, AppliesEntriesRightAtTheBounds) {
    Workspace workspace;
    std::string deep;
    // 255 directories plus the file make 256 components, exactly at the depth bound.
    for (int i = 0; i < 255; ++i) deep += "d/";
    // The whole host path, the tree's own included, is PATH_MAX - 1 bytes long.
    const std::size_t longest = PATH_MAX - 1 - workspace.tree.native().size() - 1;
    // Adds 250-byte names while one more, with its slash, still leaves room, then pads the final
    // name with f's to the exact length.
    std::string longPath;
    while (longPath.size() + 251 < longest) longPath += std::string(250, 'n') + "/";
    longPath += std::string(longest - longPath.size(), 'f');
    LayerBlob layer(workspace.root / "layer");
    // The two files' contents are 8 and 12 bytes long, so 4 MiB - 20 of zeros brings the layer to
    // exactly 4 MiB.
    layer.file(deep + "f", "256 deep")
        .file(longPath, "PATH_MAX - 1")
        .zeros("fills", 4 * mebibyte - 20);  // the budget exactly
    OCILayerApplier applier(workspace.tree, 4 * mebibyte);

    EXPECT_EQ(applied(applier, workspace.root / "layer", layer.finish()), "");
    EXPECT_TRUE(applier.entries().contains(deep + "f"));
    EXPECT_TRUE(applier.entries().contains(longPath));
}

TEST(OCILayerApplierIntegrationTests, ADamagedHeaderFailsTheLayer) {
    // An uncompressed layer whose second header's checksum no longer matches: reading on would
    // apply the first file and take the rest for the end of the layer.
    Workspace workspace;
    const auto source = workspace.root / "source";
    std::filesystem::create_directories(source);
    std::ofstream(source / "first") << "first";
    std::ofstream(source / "second") << "second";
    const auto blob = workspace.root / "damaged";
    ASSERT_EQ(std::system(
                  ("tar --format=ustar -cf '" + blob.string() + "' -C '" + source.string() + "' first second").c_str()),
              0);
    {
        std::fstream archive(blob, std::ios::in | std::ios::out | std::ios::binary);
        // ustar headers and data use 512-byte blocks. The first header sits at 0, the five bytes
        // of first are padded to one block at 512, and the second header sits at 1024.
        archive.seekp(1024 + 148);  // the second header's checksum field
        archive << "9999999";
    }
    OCILayerApplier applier(workspace.tree, 8 * mebibyte);
    EXPECT_NE(applied(applier, blob, fileDigest(blob)).find("cannot be read"), std::string::npos);
}

TEST(OCILayerApplierIntegrationTests, StopsWritingAtTheByteBudget) {
    Workspace workspace;
    const std::uint64_t budget = 8 * mebibyte;
    OCILayerApplier applier(workspace.tree, budget);
    // 256 MiB of zeros in about a quarter of a megabyte of gzip.
    LayerBlob bomb(workspace.root / "bomb");
    bomb.zeros("bomb", 256 * mebibyte);
    const auto digest = bomb.finish();
    ASSERT_LT(std::filesystem::file_size(workspace.root / "bomb"), mebibyte);

    // 8388608 is the 8 MiB budget in bytes.
    EXPECT_NE(applied(applier, workspace.root / "bomb", digest).find("more than the disk's 8388608 bytes"),
              std::string::npos);
    // The abandoned file may claim a larger size, but the blocks it actually holds stay within the
    // budget.
    EXPECT_LE(bytesHeld(workspace.tree), budget);

    // The budget holds across layers: each fits, together they do not.
    Workspace layered;
    OCILayerApplier second(layered.tree, budget);
    LayerBlob first(layered.root / "first");
    first.zeros("a", 5 * mebibyte);
    ASSERT_EQ(applied(second, layered.root / "first", first.finish()), "");
    LayerBlob next(layered.root / "next");
    next.zeros("b", 5 * mebibyte);
    // Each 5 MiB layer fits on its own, but 10 MiB together exceeds 8 MiB, so the second layer
    // fails.
    EXPECT_NE(applied(second, layered.root / "next", next.finish()).find("more than the disk's"), std::string::npos);
    EXPECT_LE(bytesHeld(layered.tree), budget);
}

TEST(OCILayerApplierIntegrationTests, ReadsOnlyRegularBlobsWithoutBlocking) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // A FIFO without a writer would block an open for reading, and /dev/zero never ends. Even a
    // symlink to a real layer is refused, so the blob itself, not its target, must be a regular
    // file.
    const std::vector<Case> cases{
        {"FIFO", [](const std::filesystem::path& blob) { ASSERT_EQ(::mkfifo(blob.c_str(), 0600), 0); }},
        {"link to /dev/zero",
         [](const std::filesystem::path& blob) { std::filesystem::create_symlink("/dev/zero", blob); }},
        {"link to a regular layer",
         [](const std::filesystem::path& blob) {
             LayerBlob layer(blob.parent_path() / "real");
             layer.file("f", "x");
             layer.finish();
             std::filesystem::create_symlink(blob.parent_path() / "real", blob);
         }},
        {"directory", [](const std::filesystem::path& blob) { std::filesystem::create_directory(blob); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        const auto blob = workspace.root / "blob";
        testCase.make(blob);
        // The applier runs inside the callable given to answerFromChild, and only its answer
        // string comes back to be checked.
        const auto answer = answerFromChild([&] {
            OCILayerApplier applier(workspace.tree, 64 * mebibyte);
            return applied(applier, blob, "sha256:" + std::string(64, '0'));
        });
        EXPECT_NE(answer.find("is not a regular file"), std::string::npos) << answer;
    }
}

// A full disk makes write(2) fail while the file can still be extended sparsely: libarchive
// reports the failed write as a warning only. The child mounts a 1 MiB tmpfs of its own.
TEST(OCILayerApplierIntegrationTests, AFailedWriteFailsTheLayer) {
    Workspace workspace;
    const auto small = workspace.root / "small";
    std::filesystem::create_directories(small);
    LayerBlob layer(workspace.root / "layer");
    layer.file("before", "fits").zeros("large", 4 * mebibyte).file("after", "never reached");
    const auto digest = layer.finish();
    const auto userID = ::getuid();
    const auto groupID = ::getgid();

    const auto answer = answerFromChild([&]() -> std::string {
        // Unshares the user and mount namespaces, then maps the current user and group to root
        // inside them. setgroups must be denied before an unprivileged process may write gid_map.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "no namespaces";
        const auto write = [](const char* path, const std::string& text) { std::ofstream(path) << text; };
        write("/proc/self/setgroups", "deny");
        write("/proc/self/uid_map", "0 " + std::to_string(userID) + " 1");
        write("/proc/self/gid_map", "0 " + std::to_string(groupID) + " 1");
        // Making every mount private keeps the 1 MiB tmpfs from propagating out of the child's
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("nz-full", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return "no tmpfs";
        }
        std::filesystem::create_directory(small / "tree");
        // The budget is 64 MiB, far above the 4 MiB entry, so only the failed write on the full
        // tmpfs can stop large.
        OCILayerApplier applier(small / "tree", 64 * mebibyte);
        return applied(applier, workspace.root / "layer", digest);
    });
    // Hosts without user namespaces or tmpfs mounts skip this test rather than fail it.
    if (answer == "no namespaces" || answer == "no tmpfs") GTEST_SKIP() << "cannot mount a tmpfs here: " << answer;
    EXPECT_NE(answer.find("layer entry large cannot be written"), std::string::npos) << answer;
}

// Hostile layers fail while they are applied: the image's tree never reaches mkfs.ext4.
TEST(OCILayerApplierIntegrationTests, AnImageStoreNeverBuildsADiskFromAHostileLayer) {
    struct Case {
        std::string name;
        std::function<void(LayerBlob&)> entries;
        std::string message;
    };
    // The store's 16 MiB disk, 16777216 bytes, is a quarter of the 64 MiB of zeros.
    const std::vector<Case> cases{
        {"3,000 nested directories",
         [](LayerBlob& layer) {
             std::string path;
             for (int depth = 1; depth <= 3000; ++depth) layer.directory(path += "d/");
         },
         "nested more than 256 deep"},
        {"more bytes than the disk holds", [](LayerBlob& layer) { layer.zeros("bomb", 64 * mebibyte); },
         "more than the disk's 16777216 bytes"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        const auto layout = workspace.root / "layout";
        const auto blobs = layout / "blobs" / "sha256";
        std::filesystem::create_directories(blobs);
        // Writes contents under blobs/sha256, named by their hex digest, and answers a descriptor
        // with the digest and size that refer to them.
        const auto store = [&](const std::string& contents) {
            const auto hex = SHA256Digest::hex(contents);
            std::ofstream(blobs / hex, std::ios::binary) << contents;
            return nlohmann::json{{"digest", "sha256:" + hex}, {"size", contents.size()}};
        };
        LayerBlob layer(workspace.root / "layer");
        testCase.entries(layer);
        const auto layerDigest = layer.finish();
        // substr(7) drops the sha256: prefix, so the layer file is named by its hex digest like
        // every other blob.
        std::filesystem::rename(workspace.root / "layer", blobs / layerDigest.substr(7));
        auto config = store(R"({"os":"linux","architecture":"amd64","config":{}})");
        config["mediaType"] = "application/vnd.oci.image.config.v1+json";
        nlohmann::json manifestDocument{{"schemaVersion", 2},
                                        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                        {"config", config},
                                        {"layers",
                                         {{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                                           {"digest", layerDigest},
                                           {"size", std::filesystem::file_size(blobs / layerDigest.substr(7))}}}}};
        auto manifest = store(manifestDocument.dump());
        manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
        // The ref.name annotation names the single image in index.json, and loadOCILayout must
        // find exactly that one.
        manifest["annotations"] = {{"org.opencontainers.image.ref.name", "hostile.test/image:1"}};
        std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
        std::ofstream(layout / "index.json") << nlohmann::json{{"schemaVersion", 2}, {"manifests", {manifest}}}.dump();
        // A stand-in for mkfs.ext4 that leaves a mark when it runs.
        const auto makeFilesystem = workspace.root / "mkfs";
        // The script only writes mkfs-ran, and owner_all makes it executable.
        std::ofstream(makeFilesystem) << "#!/bin/sh\necho ran > " << (workspace.root / "mkfs-ran").string() << "\n";
        std::filesystem::permissions(makeFilesystem, std::filesystem::perms::owner_all);

        // The store's ExtFilesystemBuilder runs the script at makeFilesystem, so any disk build
        // would leave mkfs-ran behind.
        OCIImageStore images{ExtFilesystemBuilder(makeFilesystem.string())};
        const auto imageStore = images.createImageStore(workspace.root / "store");
        const auto loaded = images.loadOCILayout(imageStore, layout);
        ASSERT_EQ(loaded.size(), 1u);
        try {
            // Unpacks for linux on amd64 into a 16 MiB disk; the error must come from applying the
            // layer.
            images.unpackToExt4(imageStore, loaded[0], {"linux", "amd64", std::nullopt}, workspace.root / "disk.ext4",
                                16 * mebibyte);
            ADD_FAILURE() << "no error";
        } catch (const VirtualMachineImageError& error) {
            EXPECT_NE(error.description().find(testCase.message), std::string::npos) << error.description();
        }
        EXPECT_FALSE(std::filesystem::exists(workspace.root / "mkfs-ran"));
    }
}

}  // namespace
}  // namespace nz
