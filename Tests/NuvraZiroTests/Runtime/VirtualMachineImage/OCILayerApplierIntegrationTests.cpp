/*
 * Exercises OCILayerApplier, which applies OCI layer blobs in order onto a host directory tree and
 * records each entry's declared mode, owner, times and extended attributes for an ext4 disk of a
 * given capacity. Layers come from LayerBlob, which writes compressed blobs and answers their
 * digests, or from RawTar, whose uncompressed bytes are applied as plainLayer. The applied helper
 * answers an empty string on success or the refusal's text. The tests then compare that answer,
 * the host tree and applier.entries(), with Workspace giving each case a fresh temporary root and
 * an empty tree. The cases cover bounds on depth, path length, bytes, inodes and entries read, as
 * well as whiteouts, links that could lead outside, access control lists and extended attributes.
 */
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <set>
#include <stop_token>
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
#include <sys/xattr.h>
#include <unistd.h>

#include "AttributeValues.hpp"
#include "ChildProcessAnswer.hpp"
#include "DescribedErrorPrinting.hpp"
#include "LayerApplication.hpp"
#include "LayerBlob.hpp"
#include "RawTar.hpp"
#include "Runtime/VirtualMachineImage/OCIImageStore.hpp"
#include "Runtime/VirtualMachineImage/OCILayerApplier.hpp"
#include "Runtime/VirtualMachineImage/VirtualMachineImageError.hpp"
#include "Support/DescribedError.hpp"
#include "Support/SHA256Digest.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

using test::answerFromChild;
using test::applied;
using test::fileDigest;
using test::LayerBlob;
using test::measuredDisk;
using test::plainLayer;
using test::RawTar;
using test::TemporaryDirectory;
constexpr std::uint64_t mebibyte = 1024 * 1024;

// An applier for a disk of that capacity, as the image store makes it.
OCILayerApplier applierFor(const std::filesystem::path& tree, std::uint64_t capacityBytes) {
    return OCILayerApplier(tree, measuredDisk(capacityBytes));
}

// Bytes the regular files below root take on disk (their sizes may say more: libarchive extends
// a file it abandons to its declared size, sparsely).
std::uint64_t bytesHeld(const std::filesystem::path& root) {
    // st_blocks counts the 512-byte units actually allocated, so the holes of a sparse file add
    // nothing. lstat keeps links from being followed, and only regular files count.
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            total += static_cast<std::uint64_t>(status.st_blocks) * 512;
        }
    }
    return total;
}

// Writes an uncompressed layer blob and answers its digest.
std::string writeLayer(const std::filesystem::path& blob, const std::string& bytes) {
    std::ofstream(blob, std::ios::binary) << bytes;
    return fileDigest(blob);
}

// Every entry below a directory with its type, mode and contents or link target, for comparing
// before and after.
std::map<std::string, std::string> snapshot(const std::filesystem::path& directory) {
    std::map<std::string, std::string> listing;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        struct stat status {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
        // Each value is the decimal st_mode and a space, followed by a link's target or a file's
        // bytes, so a directory's value ends at the space. Callers split the mode from the
        // contents at that first space.
        std::string description = std::to_string(status.st_mode) + " ";
        if (S_ISLNK(status.st_mode)) description += std::filesystem::read_symlink(entry.path()).string();
        if (S_ISREG(status.st_mode)) {
            std::ifstream file(entry.path(), std::ios::binary);
            description += std::string(std::istreambuf_iterator<char>(file), {});
        }
        // Keys are relative to the directory, the same paths applier.entries() is looked up by.
        listing[entry.path().lexically_relative(directory).string()] = description;
    }
    return listing;
}

// What a tree takes on the host: the blocks of every inode once, and the inodes, root included.
struct HostUsage {
    std::uint64_t bytes = 0;
    std::uint64_t inodes = 0;
};

HostUsage hostUsage(const std::filesystem::path& root) {
    HostUsage usage;
    std::set<ino_t> seen;
    // A path counts once per inode: paths lstat cannot read are skipped, and the set drops further
    // names of an inode already seen, so hard links add neither bytes nor inodes twice.
    const auto count = [&](const std::filesystem::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !seen.insert(status.st_ino).second) return;
        usage.bytes += static_cast<std::uint64_t>(status.st_blocks) * 512;
        ++usage.inodes;
    };
    // recursive_directory_iterator never yields the directory it starts from, so the root is
    // counted first.
    count(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) count(entry.path());
    return usage;
}

// root is declared before tree because tree's initializer reads root; the tree starts empty in
// every case.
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
    // nested(3, "d") is "d/d/d/": depth components, each followed by a slash.
    const auto nested = [](int depth, const std::string& name) {
        std::string path;
        for (int i = 0; i < depth; ++i) path += name + "/";
        return path;
    };
    // A file 257 deep is nested(256) plus f, and the long path is 17 components of 251 bytes, over
    // 4,260 bytes and past Linux's 4,096-byte PATH_MAX. .wh., .wh.. and .wh... would white out "",
    // "." and "..", none of which is an entry. A hard link may not name a directory, whether the
    // layer declared it or a lower layer made it as a parent, as keep is made for keep/file.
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
        {"a hard link to a directory", [](LayerBlob& layer) { layer.directory("d").hardLink("h", "d"); },
         "layer hard link h names the directory d, and a directory has one name only"},
        {"a hard link to a directory made for a parent", [](LayerBlob& layer) { layer.hardLink("h", "keep"); },
         "layer hard link h names the directory keep, and a directory has one name only"},
    };
    // Each case first applies a plain lower layer, then the hostile one. The hostile layer must be
    // refused with its message, while the lower layer's keep/file and the file beside the tree
    // survive.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        std::ofstream(workspace.root / "beside") << "outside the tree";
        auto applier = applierFor(workspace.tree, 64 * mebibyte);
        LayerBlob lower(workspace.root / "lower");
        lower.file("keep/file", "kept");
        // applied answers "" for success, so the lower layer must apply cleanly before the hostile
        // one is tried.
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
    // 255 directories plus f make a path 256 components deep, the deepest that is taken.
    for (int i = 0; i < 255; ++i) deep += "d/";
    // The whole host path, the tree's own included, is PATH_MAX - 1 bytes long.
    const std::size_t longest = PATH_MAX - 1 - workspace.tree.native().size() - 1;
    std::string longPath;
    while (longPath.size() + 251 < longest) longPath += std::string(250, 'n') + "/";
    longPath += std::string(longest - longPath.size(), 'f');
    LayerBlob layer(workspace.root / "layer");
    layer.file(deep + "f", "256 deep").file(longPath, "PATH_MAX - 1");
    auto applier = applierFor(workspace.tree, 64 * mebibyte);

    EXPECT_EQ(applied(applier, workspace.root / "layer", layer.finish()), "");
    // Both paths are recorded under their names within the layer.
    EXPECT_TRUE(applier.entries().find(deep + "f"));
    EXPECT_TRUE(applier.entries().find(longPath));
}

TEST(OCILayerApplierIntegrationTests, FillsTheDiskExactlyToItsBounds) {
    // "fills" touches 1,024 blocks; the file system takes a block for itself here, the budget
    // keeps two for runs of data the file system's own blocks split, the name takes 24 bytes, and
    // ext4 keeps 11 inodes for itself.
    const std::uint64_t fullDisk = 4096 + 2 * 4096 + 24 + 1024 * 4096;
    struct Case {
        std::string name;
        std::uint64_t capacity;
        std::uint64_t inodes;
        std::string message;
    };
    const std::vector<Case> cases{
        {"the bytes and inodes exactly", fullDisk, 12, ""},
        {"a byte less", fullDisk - 1, 12, "more than the disk's " + std::to_string(fullDisk - 1) + " bytes"},
        {"an inode less", fullDisk, 11, "more entries than the disk's 11 inodes"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        LayerBlob layer(workspace.root / "layer");
        // 4 MiB − 20 = 4,194,284 bytes of zeros, which reach into the 1,024th 4,096-byte block,
        // since 1,023 blocks hold only 4,190,208.
        layer.zeros("fills", 4 * mebibyte - 20);
        // The disk is described directly rather than measured, so its inode count can be set. 12
        // leaves one inode beyond the 11 ext4 keeps, for "fills".
        OCILayerApplier applier(workspace.tree, {testCase.capacity, testCase.inodes, 4096});
        const auto answer = applied(applier, workspace.root / "layer", layer.finish());
        if (testCase.message.empty()) {
            EXPECT_EQ(answer, "");
        } else {
            EXPECT_NE(answer.find(testCase.message), std::string::npos) << answer;
        }
    }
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
        // The first header and the data of "first", padded to a 512-byte record, come before it,
        // so the second header starts at 512 + 512 = 1024. The checksum lies 148 bytes into a
        // ustar header.
        std::fstream archive(blob, std::ios::in | std::ios::out | std::ios::binary);
        archive.seekp(1024 + 148);  // the second header's checksum field
        archive << "9999999";
    }
    auto applier = applierFor(workspace.tree, 8 * mebibyte);
    // The blob is plain tar, so it is applied as plainLayer. The answer must report the unreadable
    // header rather than succeed with the first file only.
    EXPECT_NE(applied(applier, blob, fileDigest(blob), plainLayer).find("cannot be read"), std::string::npos);
}

TEST(OCILayerApplierIntegrationTests, StopsWritingAtTheByteBudget) {
    Workspace workspace;
    const std::uint64_t budget = 8 * mebibyte;
    auto applier = applierFor(workspace.tree, budget);
    // 256 MiB of zeros in about a quarter of a megabyte of gzip.
    LayerBlob bomb(workspace.root / "bomb");
    // 256 MiB of zeros against an 8 MiB disk is 32 times the disk, far past the bound of twice its
    // size on data read.
    bomb.zeros("bomb", 256 * mebibyte);
    const auto digest = bomb.finish();
    ASSERT_LT(std::filesystem::file_size(workspace.root / "bomb"), mebibyte);

    // The first reading stops it at twice the disk, before anything is written.
    EXPECT_EQ(applied(applier, workspace.root / "bomb", digest),
              "the image's layers hold more than 16777216 bytes of data in all, twice the disk's 8388608 bytes");
    // Whatever was written before the refusal stays within the disk's size.
    EXPECT_LE(bytesHeld(workspace.tree), budget);

    // The budget holds across layers: each fits, together they do not (the file system takes
    // about 4 MiB of 16 for itself).
    Workspace layered;
    // A 16 MiB disk takes 6 MiB and then 6 MiB more, each under the 32 MiB bound on data read. The
    // refusal therefore comes from what stands on the disk, "more than the disk's", not from the
    // bound on reading.
    auto second = applierFor(layered.tree, 2 * budget);
    LayerBlob first(layered.root / "first");
    first.zeros("a", 6 * mebibyte);
    ASSERT_EQ(applied(second, layered.root / "first", first.finish()), "");
    LayerBlob next(layered.root / "next");
    next.zeros("b", 6 * mebibyte);
    EXPECT_NE(applied(second, layered.root / "next", next.finish()).find("more than the disk's"), std::string::npos);
    EXPECT_LE(bytesHeld(layered.tree), 2 * budget);
}

TEST(OCILayerApplierIntegrationTests, ReadsOnlyRegularBlobsWithoutBlocking) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // A FIFO would block an open for reading while it has no writer, and /dev/zero never ends. A
    // link to a real layer is refused as well, so a blob reached through a link is never read, and
    // a directory cannot be read as a stream.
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
        // Each case runs in a child process through answerFromChild, which hands the refusal text
        // back.
        const auto answer = answerFromChild([&] {
            auto applier = applierFor(workspace.tree, 64 * mebibyte);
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
        // A new user namespace in which our ids map to root lets an unprivileged child make its
        // own mount namespace and mount a tmpfs.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "no namespaces";
        const auto write = [](const char* path, const std::string& text) { std::ofstream(path) << text; };
        // The kernel requires setgroups to be denied before an unprivileged process writes its
        // gid_map.
        write("/proc/self/setgroups", "deny");
        // Only one id is mapped: root in the namespace is our uid outside it, and likewise for the
        // group.
        write("/proc/self/uid_map", "0 " + std::to_string(userID) + " 1");
        write("/proc/self/gid_map", "0 " + std::to_string(groupID) + " 1");
        // Making / private recursively keeps the tmpfs mount from propagating back to the host's
        // mount namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("nz-full", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return "no tmpfs";
        }
        std::filesystem::create_directory(small / "tree");
        auto applier = applierFor(small / "tree", 64 * mebibyte);
        return applied(applier, workspace.root / "layer", digest);
    });
    // Hosts that forbid unprivileged user namespaces or the mount skip the test rather than fail
    // it.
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
    const std::vector<Case> cases{
        {"3,000 nested directories",
         [](LayerBlob& layer) {
             // path grows by "d/" each time, so directory n lies n deep and the 257th is refused.
             std::string path;
             for (int depth = 1; depth <= 3000; ++depth) layer.directory(path += "d/");
         },
         "nested more than 256 deep"},
        {"more bytes than the disk holds", [](LayerBlob& layer) { layer.zeros("bomb", 64 * mebibyte); },
         "more than 33554432 bytes of data in all, twice the disk's 16777216 bytes"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        const auto layout = workspace.root / "layout";
        const auto blobs = layout / "blobs" / "sha256";
        std::filesystem::create_directories(blobs);
        // store writes a blob under its SHA-256 hex name and answers its OCI descriptor, with
        // digest and size.
        const auto store = [&](const std::string& contents) {
            const auto hex = SHA256Digest::hex(contents);
            std::ofstream(blobs / hex, std::ios::binary) << contents;
            return nlohmann::json{{"digest", "sha256:" + hex}, {"size", contents.size()}};
        };
        LayerBlob layer(workspace.root / "layer");
        testCase.entries(layer);
        const auto layerDigest = layer.finish();
        // substr(7) drops the "sha256:" prefix, leaving the blob's file name.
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
        // The image is indexed under the reference hostile.test/image:1 through the standard
        // ref.name annotation.
        manifest["annotations"] = {{"org.opencontainers.image.ref.name", "hostile.test/image:1"}};
        std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
        std::ofstream(layout / "index.json") << nlohmann::json{{"schemaVersion", 2}, {"manifests", {manifest}}}.dump();
        // A stand-in for mkfs.ext4 that leaves a mark when it runs.
        const auto makeFilesystem = workspace.root / "mkfs";
        // Only making an empty file system, to measure the disk, is passed on to mkfs.ext4.
        std::ofstream(makeFilesystem) << "#!/bin/sh\ncase \" $* \" in *\" -d \"*) echo ran > "
                                      << (workspace.root / "mkfs-ran").string()
                                      << "; exit 1;; esac\nexec /usr/sbin/mkfs.ext4 \"$@\"\n";
        // owner_all makes the script executable, for the test's user alone.
        std::filesystem::permissions(makeFilesystem, std::filesystem::perms::owner_all);

        OCIImageStore images{ExtFilesystemBuilder(ExtFilesystemFormat(makeFilesystem.string()))};
        const auto imageStore = images.createImageStore(workspace.root / "store");
        const auto loaded = images.loadOCILayout(imageStore, layout);
        ASSERT_EQ(loaded.size(), 1u);
        try {
            // The disk is 16 MiB, so the 64 MiB case passes twice its 16777216 bytes, and the
            // other case reaches 257 deep first.
            images.unpackToExt4(imageStore, loaded[0], {"linux", "amd64", std::nullopt}, workspace.root / "disk.ext4",
                                16 * mebibyte);
            ADD_FAILURE() << "no error";
        } catch (const VirtualMachineImageError& error) {
            EXPECT_NE(error.description().find(testCase.message), std::string::npos) << error.description();
        }
        // No mark means the tree was refused before any populating mkfs.ext4 ran.
        EXPECT_FALSE(std::filesystem::exists(workspace.root / "mkfs-ran"));
    }
}

// A symbolic link to a directory outside, then a hard link to it whose mode claims a directory:
// whatever goes through the hard link must not reach the directory outside. A whiteout in it
// hides nothing, in the link's own layer or a later one.
TEST(OCILayerApplierIntegrationTests, ALinkNamedAsADirectoryNeverLeadsOutOfTheTree) {
    const std::vector<std::pair<std::string, RawTar::Entry>> throughTheLink{
        {"a file written through it", {"d/.profile", '0', 0644, "", "written from the layer\n"}},
        {"an opaque whiteout in it", {"d/.wh..wh..opq", '0', 0644, "", ""}},
        {"a whiteout in it", {"d/.wh.NAME", '0', 0644, "", ""}},
    };
    for (const bool secondLayer : {false, true}) {
        for (const auto& [name, entry] : throughTheLink) {
            // Whiteouts through d must be taken and remove nothing, while a file written through d
            // is refused.
            const bool hidesNothing = name != "a file written through it";
            SCOPED_TRACE(name + (secondLayer ? ", in a second layer" : ", in the same layer"));
            Workspace workspace;
            const auto outside = workspace.root / "home";
            std::filesystem::create_directories(outside / "sub");
            std::ofstream(outside / ".profile") << "the user's profile\n";
            std::ofstream(outside / "NAME") << "the user's file\n";
            std::ofstream(outside / "sub" / "file") << "deeper\n";
            const auto before = snapshot(outside);

            RawTar first;
            // s points at the directory outside, and d is a hard link to s whose mode 0040755
            // claims a directory.
            first.symbolicLink("s", outside.string()).hardLink("d", "s", 0040755);
            RawTar second;
            (secondLayer ? second : first).add(entry);
            auto applier = applierFor(workspace.tree, 64 * mebibyte);
            auto answer = applied(applier, workspace.root / "first",
                                  writeLayer(workspace.root / "first", first.bytes()), plainLayer);
            // The second layer is applied only when the first succeeded, so a refusal of the first
            // is the answer checked.
            if (secondLayer && answer.empty()) {
                answer = applied(applier, workspace.root / "second",
                                 writeLayer(workspace.root / "second", second.bytes()), plainLayer);
            }

            if (hidesNothing) {
                EXPECT_EQ(answer, "");
            } else {
                EXPECT_NE(answer.find("lies beneath a link or a file"), std::string::npos) << answer;
            }
            // The outside directory, with its files and subdirectory, must stay byte for byte as
            // it was.
            EXPECT_EQ(snapshot(outside), before);
        }
    }
}

// The tree may lie below a user's own link (a home folder's "big" pointing at another disk):
// hard links are made beneath the tree, and nothing above it is touched.
TEST(OCILayerApplierIntegrationTests, ATreeBelowALinkGetsItsHardLinksAndKeepsTheLink) {
    Workspace workspace;
    const auto otherDisk = workspace.root / "other-disk";
    std::filesystem::create_directories(otherDisk / "expansion" / "tree");
    const auto big = workspace.root / "big";
    // big is a link to other-disk, and the tree is reached through it.
    std::filesystem::create_directory_symlink(otherDisk, big);
    const auto tree = big / "expansion" / "tree";
    RawTar layer;
    // a gets two more names, b and dir/c, so its link count is 3.
    layer.file("a", "shared").hardLink("b", "a").directory("dir").hardLink("dir/c", "a");
    auto applier = applierFor(tree, 64 * mebibyte);

    EXPECT_EQ(
        applied(applier, workspace.root / "layer", writeLayer(workspace.root / "layer", layer.bytes()), plainLayer),
        "");
    ASSERT_TRUE(std::filesystem::is_symlink(big));
    EXPECT_EQ(std::filesystem::read_symlink(big), otherDisk);
    EXPECT_EQ(std::filesystem::hard_link_count(tree / "a"), 3u);
    EXPECT_TRUE(std::filesystem::equivalent(tree / "a", tree / "b"));
    EXPECT_TRUE(std::filesystem::equivalent(tree / "a", tree / "dir" / "c"));
    ASSERT_TRUE(applier.entries().find("dir/c") && applier.entries().find("a"));
    // dir/c and a record equal declarations.
    EXPECT_EQ(*applier.entries().find("dir/c"), *applier.entries().find("a"));
}

// Entries that cost the host more than their bytes in the layer: each shape stops at the first
// entry the disk could not hold, and the tree never takes more than the disk would.
TEST(OCILayerApplierIntegrationTests, EveryEntryIsChargedWhatItCostsTheHost) {
    const std::uint64_t capacity = 16 * mebibyte;
    const std::string bytes = "more than the disk's 16777216 bytes";
    const std::string inodes = "more entries than the disk's 1024 inodes";
    const std::string longTarget(4000, 't');
    struct Case {
        std::string name;
        std::function<void(LayerBlob&)> entries;
        std::string message;
    };
    const auto numbered = [](const std::string& prefix, int index) { return prefix + std::to_string(index); };
    // Each of the first four shapes has 2,000 entries against 1,024 inodes. Targets of 4,000 bytes
    // are too long to live in an ext4 inode and need a block each. Beside a 15 MiB file, 500
    // directories or long links reach the bound on bytes before the one on inodes.
    const std::vector<Case> cases{
        {"directories",
         [&](LayerBlob& layer) {
             for (int i = 0; i < 2000; ++i) layer.directory(numbered("d", i));
         },
         inodes},
        {"long symbolic links",
         [&](LayerBlob& layer) {
             for (int i = 0; i < 2000; ++i) layer.symbolicLink(numbered("l", i), longTarget);
         },
         inodes},
        {"empty files",
         [&](LayerBlob& layer) {
             for (int i = 0; i < 2000; ++i) layer.file(numbered("f", i), "");
         },
         inodes},
        {"hard links",
         [&](LayerBlob& layer) {
             layer.file("target", "x");
             for (int i = 0; i < 2000; ++i) layer.hardLink(numbered("h", i), "target");
         },
         "more hard links than the disk's 1024 inodes"},
        {"directories beside a large file",
         [&](LayerBlob& layer) {
             layer.zeros("large", 15 * mebibyte);
             for (int i = 0; i < 500; ++i) layer.directory(numbered("d", i));
         },
         bytes},
        {"long symbolic links beside a large file",
         [&](LayerBlob& layer) {
             layer.zeros("large", 15 * mebibyte);
             for (int i = 0; i < 500; ++i) layer.symbolicLink(numbered("l", i), longTarget);
         },
         bytes},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        LayerBlob layer(workspace.root / "layer");
        testCase.entries(layer);
        auto applier = applierFor(workspace.tree, capacity);

        const auto answer = applied(applier, workspace.root / "layer", layer.finish());
        EXPECT_NE(answer.find(testCase.message), std::string::npos) << answer;
        // Whatever the refusal left on the host must stay within the disk's bytes and inodes.
        const auto usage = hostUsage(workspace.tree);
        EXPECT_LE(usage.bytes, capacity);
        EXPECT_LE(usage.inodes, ExtFilesystemBuilder::inodeCount(capacity));
    }

    // A sparse file of 5,000 one-byte regions: 5 KB of data, 20 MB of blocks.
    Workspace workspace;
    LayerBlob layer(workspace.root / "layer");
    // Each one-byte region takes a whole 4,096-byte block: 5,000 × 4,096 = 20,480,000 bytes,
    // beyond 16,777,216.
    layer.sparse("sparse", 5000, 8192);
    const auto digest = layer.finish();
    // The layer is under 1 MiB compressed, so the refusal comes from the blocks its data touches,
    // not from the layer's size or its count of data bytes.
    ASSERT_LT(std::filesystem::file_size(workspace.root / "layer"), mebibyte);
    auto applier = applierFor(workspace.tree, capacity);

    EXPECT_NE(applied(applier, workspace.root / "layer", digest).find(bytes), std::string::npos);
    EXPECT_LE(hostUsage(workspace.tree).bytes, capacity);
}

// A path given again, as a directory or as a file, leaves one living node, and the implied
// parents one each; what that costs in memory is NuvraZiroLayerCostBenchmark's to measure.
TEST(OCILayerApplierIntegrationTests, RepeatedEntriesLeaveOneLivingNodePerPath) {
    Workspace workspace;
    // Two components of 200 bytes each, both only implied as parents.
    const std::string deep = std::string(200, 'p') + "/" + std::string(200, 'q');
    LayerBlob first(workspace.root / "first");
    // Each of the 1,000 rounds declares d again and rewrites f, so f ends as v999.
    for (int i = 0; i < 1000; ++i) first.directory(deep + "/d").file(deep + "/f", "v" + std::to_string(i));
    LayerBlob second(workspace.root / "second");
    // "./" + deep + "//d/" is deep/d spelled otherwise and must reach the same node.
    for (int i = 0; i < 1000; ++i) second.directory(deep + "/d").directory("./" + deep + "//d/");
    auto applier = applierFor(workspace.tree, 64 * mebibyte);

    ASSERT_EQ(applied(applier, workspace.root / "first", first.finish()), "");
    ASSERT_EQ(applied(applier, workspace.root / "second", second.finish()), "");
    // The root, the two implied parents, d and f.
    EXPECT_EQ(applier.entries().size(), 5u);
    ASSERT_TRUE(applier.entries().find(deep + "/d"));
    // d is recorded as a directory with mode 040755.
    EXPECT_EQ(applier.entries().find(deep + "/d")->mode, 040755u);
    EXPECT_FALSE(applier.entries().find(std::string(200, 'p')));  // implied: nothing declared
    std::ifstream file(workspace.tree / deep / "f");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "v999");
}

// A stopped start ends the layer at its next entry, whatever the layer still holds.
TEST(OCILayerApplierIntegrationTests, AStopEndsTheLayerBeforeItsNextEntry) {
    Workspace workspace;
    LayerBlob layer(workspace.root / "layer");
    for (int i = 0; i < 100; ++i) layer.file("f" + std::to_string(i), "contents");
    const auto digest = layer.finish();
    auto applier = applierFor(workspace.tree, 64 * mebibyte);
    std::stop_source stop;
    // The stop is requested before apply starts, so no entry is read.
    stop.request_stop();

    EXPECT_THROW(applier.apply(workspace.root / "layer", digest, test::gzipLayer, stop.get_token()), CancellationError);
    EXPECT_TRUE(std::filesystem::is_empty(workspace.tree));
    EXPECT_EQ(applier.entries().size(), 1u);  // the root alone
}

// Entries that make nothing still count: past twice the disk's inodes read, the layers are refused,
// so repeated headers cost no more than that many real entries.
TEST(OCILayerApplierIntegrationTests, RefusesMoreEntriesReadThanTwiceTheInodes) {
    const std::uint64_t capacity = 16 * mebibyte;  // 1,024 inodes
    const std::string message = "the image's layers hold more than 2048 entries in all, twice the disk's 1024 inodes";
    struct Case {
        std::string name;
        std::function<void(LayerBlob&, int)> entry;
        int count;
        std::string answer;
    };
    // 2,049 entries are one over twice 1,024, while 2,048 is taken. Whiteouts of missing names and
    // repeated opaque whiteouts make nothing, yet count all the same.
    const std::vector<Case> cases{
        {"a directory repeated", [](LayerBlob& layer, int) { layer.directory("d"); }, 2049, message},
        {"whiteouts of missing names",
         [](LayerBlob& layer, int i) { layer.file("d/.wh.missing" + std::to_string(i), ""); }, 2049, message},
        {"opaque whiteouts repeated", [](LayerBlob& layer, int) { layer.file(".wh..wh..opq", ""); }, 2049, message},
        {"a directory repeated up to the bound", [](LayerBlob& layer, int) { layer.directory("d"); }, 2048, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        LayerBlob layer(workspace.root / "layer");
        for (int i = 0; i < testCase.count; ++i) testCase.entry(layer, i);
        auto applier = applierFor(workspace.tree, capacity);
        EXPECT_EQ(applied(applier, workspace.root / "layer", layer.finish()), testCase.answer);
    }

    // The count runs across layers.
    Workspace workspace;
    auto applier = applierFor(workspace.tree, capacity);
    LayerBlob first(workspace.root / "first");
    // 2,000 entries here and 49 in the next layer make 2,049, one past the bound.
    for (int i = 0; i < 2000; ++i) first.directory("d");
    ASSERT_EQ(applied(applier, workspace.root / "first", first.finish()), "");
    LayerBlob second(workspace.root / "second");
    for (int i = 0; i < 49; ++i) second.directory("d");
    EXPECT_EQ(applied(applier, workspace.root / "second", second.finish()), message);
}

// The first reading counts every header and every byte of data, whatever the entry, so a layer
// past either bound is refused before it is read further (here, to a damaged end it never meets).
TEST(OCILayerApplierIntegrationTests, TheFirstReadingCountsEveryHeaderAndEveryByteOfData) {
    const std::uint64_t capacity = 16 * mebibyte;  // 1,024 inodes
    const std::string entries = "the image's layers hold more than 2048 entries in all, twice the disk's 1024 inodes";
    const std::string data =
        "the image's layers hold more than 33554432 bytes of data in all, twice the disk's "
        "16777216 bytes";
    // One byte past 33,554,432 = 2 × 16 MiB.
    const std::string pastTheBound(32 * mebibyte + 1, 'z');
    struct Case {
        std::string name;
        std::function<void(RawTar&)> entries;
        bool damagedEnd;
        std::string answer;
    };
    // At the bound, the whiteout keeps 33,552,384 of those bytes, a whole number of 512-byte
    // records. Its header, f's header and the 1,024-byte end add 2,048, making 33,554,432 exactly.
    const std::vector<Case> cases{
        {"headers past the bound",
         [](RawTar& tar) {
             for (int i = 0; i < 2049; ++i) tar.directory("d/");
         },
         true, entries},
        {"a file's data past the bound", [&](RawTar& tar) { tar.file("large", pastTheBound); }, true, data},
        {"a whiteout's data past the bound", [&](RawTar& tar) { tar.file(".wh.x", pastTheBound); }, false, data},
        // Its headers and the archive's end count too: 2,048 bytes.
        {"a whiteout's data at the bound",
         [&](RawTar& tar) { tar.file(".wh.x", pastTheBound.substr(2049)).file("f", ""); }, false, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        RawTar tar;
        testCase.entries(tar);
        auto bytes = tar.bytes();
        // 512 bytes of 'x' go in before the archive's final 1,024 bytes, forming a header that
        // cannot be read. The expected answer shows that the reading stopped at the bound before
        // reaching it.
        if (testCase.damagedEnd) bytes.insert(bytes.size() - 1024, std::string(512, 'x'));
        auto applier = applierFor(workspace.tree, capacity);
        EXPECT_EQ(applied(applier, workspace.root / "layer", writeLayer(workspace.root / "layer", bytes), plainLayer),
                  testCase.answer);
    }
}

// libarchive reads up to 32 special headers of about 1 MB before an entry, each decompressed and
// never the entry's data: they count against the bound on what the layers expand to as well,
// also while libarchive reads them, in gzip members or zstd frames.
TEST(OCILayerApplierIntegrationTests, SpecialHeadersCountAgainstTheBoundOnDataInEveryCompression) {
    const std::string message =
        "the image's layers hold more than 33554432 bytes of data in all, twice the disk's 16777216 bytes";
    const std::size_t headerBytes = 990000;
    // 38 headers of about 990,000 bytes: some 37.6 MB, beyond twice the 16 MiB disk.
    const auto longNames = [&](int entry) {
        RawTar tar;
        for (int index = 0; index < 19; ++index) {
            tar.add({"././@LongLink", 'L', 0644, "", std::string(headerBytes - 8, '/') + "f" + std::to_string(entry)});
        }
        // The entry the headers come before is empty, so only the headers count as data.
        return tar.file("placeholder", "");
    };
    // Each pax global header's comment record fills about the same 990,000 bytes.
    const auto globalHeaders = [&](int) {
        RawTar tar;
        for (int index = 0; index < 19; ++index) {
            tar.add(
                {"pax_global_header", 'g', 0644, "", RawTar::paxRecord("comment", std::string(headerBytes - 20, 'c'))});
        }
        return tar.file("f", "");
    };
    struct Case {
        std::string name;
        std::function<RawTar(int)> entry;
        std::string compressor;
        std::string mediaType;
    };
    const std::vector<Case> cases{
        {"GNU long names in zstd frames", longNames, "zstd -q -c", "application/vnd.oci.image.layer.v1.tar+zstd"},
        {"GNU long names in gzip members", longNames, "gzip -c", test::gzipLayer},
        {"pax global headers in zstd frames", globalHeaders, "zstd -q -c",
         "application/vnd.oci.image.layer.v1.tar+zstd"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        const auto part = workspace.root / "part";
        const auto blob = workspace.root / "layer";
        // Each entry a member or frame of its own, the archive's end in the last.
        for (int entry = 0; entry < 2; ++entry) {
            auto bytes = testCase.entry(entry).bytes();
            // Only the last part keeps the archive's closing 1,024 bytes, so the first member or
            // frame ends in the middle of the archive.
            if (entry == 0) bytes.resize(bytes.size() - 1024);
            std::ofstream(part, std::ios::binary) << bytes;
            // Each part is compressed on its own and appended; gzip and zstd decoders read such
            // concatenated members or frames as one stream.
            ASSERT_EQ(
                std::system((testCase.compressor + " '" + part.string() + "' >> '" + blob.string() + "'").c_str()), 0);
        }
        // The blob stays under 1 MiB, so the refusal must come from counting decompressed header
        // bytes.
        ASSERT_LT(std::filesystem::file_size(blob), mebibyte);
        auto applier = applierFor(workspace.tree, 16 * mebibyte);
        EXPECT_EQ(applied(applier, blob, fileDigest(blob), testCase.mediaType), message);
    }
}

// A process's resident memory and its peak so far, in bytes, from /proc/self/status.
std::pair<std::uint64_t, std::uint64_t> residentMemory() {
    // VmRSS is the resident size and VmHWM its peak, both given in kB. Other lines leave the two
    // values untouched.
    std::ifstream status("/proc/self/status");
    std::uint64_t resident = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t kibibytes = 0;
        fields >> name >> kibibytes;
        if (name == "VmRSS:") resident = kibibytes * 1024;
        if (name == "VmHWM:") peak = kibibytes * 1024;
    }
    return {resident, peak};
}

// A stream decompressed before the count is on, to guess at a second compression inside, or a
// gzip header read ahead to its end, costs the host its size in memory: each of these is refused
// from its first bytes, before the 32 MiB bound on data of a 16 MiB disk, whatever follows. Each
// is applied in a child, whose peak starts at its resident memory.
TEST(OCILayerApplierIntegrationTests, NothingIsReadAheadOfTheCountToGuessAtACompression) {
    const std::uint64_t streamBytes = 64 * mebibyte;
    // A gzip header whose file name (flag 0x08) or comment (0x10) never ends.
    const auto gzipHeader = [](char flag) {
        // Ten bytes with the flag in the fourth; the stream of 'a's that follows runs on as the
        // file name or comment.
        return std::string("\x1f\x8b\x08", 3) + flag + std::string(5, '\0') + '\3';
    };
    // tr turns the zeros into 'a', so the 64 MiB hold no zero byte, which would end a gzip name or
    // comment.
    const auto stream = "head -c " + std::to_string(streamBytes) + " /dev/zero | tr '\\000' a";
    struct Case {
        std::string name;
        std::string header;
        std::string compressor;  // "" leaves the stream as it is
        std::string mediaType;
        std::string answer;
    };
    const auto twice = [](const std::string& mediaType) {
        return "is compressed with gzip more than once, not as its media type " + mediaType + " says";
    };
    const std::string zstdLayer = "application/vnd.oci.image.layer.v1.tar+zstd";
    // The first two cases are compressed streams whose decompressed start looks like a gzip
    // header. The third is plain bytes that begin like one, and the fourth is a gzip blob whose
    // own header's name runs the whole 64 MiB. Each must be refused with less than 32 MiB held.
    const std::vector<Case> cases{
        {"a zstd stream that begins like a gzip header with a name", gzipHeader('\x08'), "zstd -q -c", zstdLayer,
         twice(zstdLayer)},
        {"a gzip stream that begins like a gzip header with a comment", gzipHeader('\x10'), "gzip -c", test::gzipLayer,
         twice(test::gzipLayer)},
        {"an uncompressed blob that begins like a gzip header", gzipHeader('\x08'), "", plainLayer,
         "is compressed with gzip, not as its media type " + std::string(plainLayer) + " says"},
        {"a gzip blob whose own header's name never ends", gzipHeader('\x08'), "", test::gzipLayer,
         "has a gzip header of more than 1048576 bytes, a file name or comment without its end"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        const auto blob = workspace.root / "layer";
        std::ofstream(blob, std::ios::binary) << testCase.header;
        const auto compressor = testCase.compressor.empty() ? "cat" : testCase.compressor;
        // The header and the 64 MiB stream go through the compressor, or cat for none, into a
        // .made file that is renamed over the blob once complete.
        ASSERT_EQ(std::system(("{ cat '" + blob.string() + "'; " + stream + "; } | " + compressor + " > '" +
                               blob.string() + ".made' && mv '" + blob.string() + ".made' '" + blob.string() + "'")
                                  .c_str()),
                  0);
        if (!testCase.compressor.empty()) {
            // 64 MiB of one byte compresses below 128 KiB; the uncompressed cases stay at full
            // size.
            ASSERT_LT(std::filesystem::file_size(blob), 128 * 1024u);
        }
        const auto digest = fileDigest(blob);

        const auto answer = answerFromChild([&] {
            const auto before = residentMemory().first;
            auto applier = applierFor(workspace.tree, 16 * mebibyte);
            const auto refusal = applied(applier, blob, digest, testCase.mediaType);
            // The answer is the peak's growth in bytes, a space, then the refusal.
            return std::to_string(residentMemory().second - before) + " " + refusal;
        });
        // ~0ull stays if no number can be read, so the bound below fails rather than passes.
        std::uint64_t grown = ~0ull;
        std::istringstream(answer) >> grown;
        EXPECT_NE(answer.find(testCase.answer), std::string::npos) << answer;
        // Under 32 MiB, half the stream: the reading never held the stream whole.
        EXPECT_LT(grown, 32 * mebibyte) << "the reading held " << grown << " bytes";
    }
}

// An opaque whiteout takes a directory's lower content, however often the layer repeats it and
// wherever it stands among the layer's own entries, which all stay.
TEST(OCILayerApplierIntegrationTests, RepeatedOpaqueWhiteoutsRemoveTheLowerContentAndKeepTheLayers) {
    Workspace workspace;
    LayerBlob lower(workspace.root / "lower");
    lower.file("d/old", "lower").file("d/sub/deep", "lower").file("d/kept-name", "lower").file("beside", "lower");
    LayerBlob upper(workspace.root / "upper");
    upper.file("d/early", "upper");
    // early comes before every opaque whiteout, and kept-name and sub/late come between the two
    // runs; all three must stay.
    for (int i = 0; i < 500; ++i) upper.file("d/.wh..wh..opq", "");
    upper.file("d/kept-name", "upper").file("d/sub/late", "upper");
    for (int i = 0; i < 500; ++i) upper.file("d/.wh..wh..opq", "");
    LayerBlob top(workspace.root / "top");
    top.file("d/.wh..wh..opq", "").file("d/top", "top").file("d/.wh..wh..opq", "");
    auto applier = applierFor(workspace.tree, 64 * mebibyte);

    ASSERT_EQ(applied(applier, workspace.root / "lower", lower.finish()), "");
    ASSERT_EQ(applied(applier, workspace.root / "upper", upper.finish()), "");
    const auto contents = [&] {
        std::map<std::string, std::string> listing = snapshot(workspace.tree);
        // Drops the mode and its space, leaving a file's contents, a link's target, or nothing for
        // a directory.
        for (auto& [path, description] : listing) description = description.substr(description.find(' ') + 1);
        return listing;
    };
    // old and sub/deep go with the lower content, kept-name holds the upper's contents, and
    // beside, outside d, stays.
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"beside", "lower"},
                                                              {"d", ""},
                                                              {"d/early", "upper"},
                                                              {"d/kept-name", "upper"},
                                                              {"d/sub", ""},
                                                              {"d/sub/late", "upper"}}));
    EXPECT_FALSE(applier.entries().find("d/old"));
    EXPECT_FALSE(applier.entries().find("d/sub/deep"));
    EXPECT_TRUE(applier.entries().find("d/sub/late"));

    // The next layer's whiteout takes what is lower now.
    ASSERT_EQ(applied(applier, workspace.root / "top", top.finish()), "");
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"beside", "lower"}, {"d", ""}, {"d/top", "top"}}));
    // The root, beside, d and d/top.
    EXPECT_EQ(applier.entries().size(), 4u);
}

// Each path on disk with what the tree says of it: "d", "f" or "l", then the declared mode and
// owner (or "implied"), then a file's contents or a link's target.
std::map<std::string, std::string> described(const OCILayerApplier& applier, const std::filesystem::path& tree) {
    std::map<std::string, std::string> listing;
    // The decimal st_mode that snapshot put before the first space.
    for (auto [path, description] : snapshot(tree)) {
        const auto* declared = applier.entries().find(path);
        const auto mode = std::stoul(description.substr(0, description.find(' ')));
        std::string kind = S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "f";
        std::ostringstream attributes;
        if (declared) {
            // Only the permission bits are shown, in octal, with the declared uid. A declared
            // directory reads "d 755 u0 ", ending in a space since it has no contents.
            attributes << std::oct << (declared->mode & 07777) << std::dec << " u" << declared->userID;
        } else {
            // A path made only as a parent has no declaration.
            attributes << "implied";
        }
        listing[path] = kind + " " + attributes.str() + " " + description.substr(description.find(' ') + 1);
    }
    return listing;
}

// Applies the layers in order: each must apply, but the last, which must be refused with a message
// holding refusal unless that is empty. afterEach runs after every layer.
void applyStack(
    OCILayerApplier& applier, const Workspace& workspace, const std::vector<std::function<void(LayerBlob&)>>& layers,
    const std::string& refusal, const std::function<void()>& afterEach = [] {}) {
    for (std::size_t index = 0; index < layers.size(); ++index) {
        // Each layer is written to layer<index> under the workspace root.
        const auto blob = workspace.root / ("layer" + std::to_string(index));
        LayerBlob layer(blob);
        layers[index](layer);
        const auto answer = applied(applier, blob, layer.finish());
        if (index + 1 < layers.size() || refusal.empty()) {
            // ASSERT_EQ returns from applyStack only, so the calling case still compares its
            // result.
            ASSERT_EQ(answer, "");
        } else {
            EXPECT_NE(answer.find(refusal), std::string::npos) << answer;
        }
        // afterEach runs after the refused layer as well.
        afterEach();
    }
}

// A layer's whiteouts hide what lower layers made, whatever their place in the layer: the cases
// where a whiteout follows entries of its own layer below the name it hides, or precedes the entry
// that makes its directory.
TEST(OCILayerApplierIntegrationTests, WhiteoutsHideTheLowerLayersWhereverTheyStandInTheirLayer) {
    using Layers = std::vector<std::function<void(LayerBlob&)>>;
    struct Case {
        std::string name;
        Layers layers;
        std::map<std::string, std::string> result;
        std::string refusal;  // of the last layer; the result then is what stood before it
    };
    const std::vector<Case> cases{
        {"an opaque whiteout after the layer's own entries below it",
         {[](LayerBlob& layer) { layer.directory("a/").directory("a/b/").directory("a/b/c/").file("a/b/c/bar", "1"); },
          [](LayerBlob& layer) {
              // The opaque whiteout comes last, after foo, yet removes only the lower layer's bar.
              layer.directory("a/")
                  .directory("a/b/")
                  .directory("a/b/c/")
                  .file("a/b/c/foo", "2")
                  .whiteout("a/.wh..wh..opq");
          }},
         {{"a", "d 755 u0 "}, {"a/b", "d 755 u0 "}, {"a/b/c", "d 755 u0 "}, {"a/b/c/foo", "f 644 u0 2"}},
         ""},
        {"a whiteout after the layer's own entry below the name",
         {[](LayerBlob& layer) { layer.next({.mode = 0700, .userID = 5}).directory("d/").file("d/old", "1"); },
          [](LayerBlob& layer) { layer.file("d/new", "2").whiteout(".wh.d"); }},
         {{"d", "d implied "}, {"d/new", "f 644 u0 2"}},
         ""},
        {"an opaque whiteout of the root after the layer's own directory",
         {[](LayerBlob& layer) { layer.file("a/c", "1"); },
          [](LayerBlob& layer) { layer.directory("a/b/").whiteout(".wh..wh..opq"); },
          [](LayerBlob& layer) { layer.file("a/c/x", "3"); }},
         {{"a", "d implied "}, {"a/b", "d 755 u0 "}, {"a/c", "d implied "}, {"a/c/x", "f 644 u0 3"}},
         ""},
        {"an opaque whiteout below a lower file the layer makes a directory",
         {[](LayerBlob& layer) { layer.file("a", "1"); },
          [](LayerBlob& layer) { layer.whiteout("a/.wh..wh..opq").directory("a/").file("a/x", "2"); }},
         {{"a", "d 755 u0 "}, {"a/x", "f 644 u0 2"}},
         ""},
        {"a whiteout below a lower file hides nothing",
         {[](LayerBlob& layer) { layer.file("a", "1"); }, [](LayerBlob& layer) { layer.whiteout("a/.wh.x"); }},
         {{"a", "f 644 u0 1"}},
         ""},
        {"a whiteout after the layer's own entry of that name keeps it",
         {[](LayerBlob& layer) { layer.file("x/old", "1"); },
          [](LayerBlob& layer) { layer.file("x", "2").whiteout(".wh.x").file("y", "3").whiteout(".wh.y"); }},
         {{"x", "f 644 u0 2"}, {"y", "f 644 u0 3"}},
         ""},
        {"a directory the layer declares keeps what it declares and loses what is lower",
         {[](LayerBlob& layer) {
              layer.directory("d/").file("d/old", "1").directory("d/sub/").file("d/sub/deep", "1");
          },
          [](LayerBlob& layer) {
              // d is declared 0750 for uid 7 and then whited out in the same layer. The lower
              // layer's d/old and d/sub/deep go, the layer's d stands, and d/sub, made only as
              // new's parent, is implied.
              layer.next({.mode = 0750, .userID = 7}).directory("d/").file("d/sub/new", "2").whiteout(".wh.d");
          }},
         {{"d", "d 750 u7 "}, {"d/sub", "d implied "}, {"d/sub/new", "f 644 u0 2"}},
         ""},
        {"an entry below a lower file",
         {[](LayerBlob& layer) { layer.file("a", "1"); }, [](LayerBlob& layer) { layer.file("a/b", "2"); }},
         {{"a", "f 644 u0 1"}},
         "lies beneath a link or a file"},
        {"a whiteout below a lower symbolic link hides nothing",
         {[](LayerBlob& layer) { layer.directory("d/").file("d/x", "1").symbolicLink("l", "d"); },
          [](LayerBlob& layer) { layer.whiteout("l/.wh.x").whiteout("l/.wh..wh..opq"); }},
         {{"d", "d 755 u0 "}, {"d/x", "f 644 u0 1"}, {"l", "l 777 u0 d"}},
         ""},
        // As an overlay export writes a directory that replaces a lower symbolic link: opaque.
        {"a directory replacing a lower symbolic link with its own opaque whiteout",
         {[](LayerBlob& layer) {
              // In the lower layer, var/run is a link to /run, which holds x.
              layer.directory("var/").symbolicLink("var/run", "/run").directory("run/").file("run/x", "1");
          },
          [](LayerBlob& layer) {
              // The upper layer replaces the link with a directory, so pid lands in it rather than
              // in /run, whose x stays.
              layer.directory("var/run/").whiteout("var/run/.wh..wh..opq").file("var/run/pid", "2");
          }},
         {{"run", "d 755 u0 "},
          {"run/x", "f 644 u0 1"},
          {"var", "d 755 u0 "},
          {"var/run", "d 755 u0 "},
          {"var/run/pid", "f 644 u0 2"}},
         ""},
        {"a directory replacing a lower symbolic link with its own whiteout",
         {[](LayerBlob& layer) {
              // a links to elsewhere. The upper layer's directory a replaces the link, and its
              // whiteout of x leaves elsewhere/x untouched.
              layer.directory("elsewhere/").file("elsewhere/x", "1").symbolicLink("a", "elsewhere");
          },
          [](LayerBlob& layer) { layer.directory("a/").whiteout("a/.wh.x").file("a/y", "2"); }},
         {{"a", "d 755 u0 "}, {"a/y", "f 644 u0 2"}, {"elsewhere", "d 755 u0 "}, {"elsewhere/x", "f 644 u0 1"}},
         ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        auto applier = applierFor(workspace.tree, 64 * mebibyte);
        applyStack(applier, workspace, testCase.layers, testCase.refusal);
        EXPECT_EQ(described(applier, workspace.tree), testCase.result);
    }
}

// Random stacks, each applied as written and with every layer's whiteouts moved to its front: the
// two trees, on disk and as recorded, are the same. Names that sort before ".wh." ("-b", "+g")
// put whiteouts after their siblings, as a directory walk would. 60 stacks: over 100 seeds, a
// reading that applies whiteouts where they stand (all of them, only the opaque ones, or only
// the others) differed by the 17th stack at the latest.
TEST(OCILayerApplierIntegrationTests, ALayersResultIsTheSameWithItsWhiteoutsFirst) {
    struct Entry {
        enum class Kind { directory, file, symbolicLink, whiteout } kind;
        std::string path;
        std::string contents;
        unsigned mode = 0;
        bool operator==(const Entry&) const = default;
    };
    // Directory names only ever name directories, so no entry lies beneath a file.
    const std::vector<std::string> directories{"a", "-b", "c"};
    const std::vector<std::string> files{"f", "+g", "h"};
    std::mt19937 random(20261215);
    const auto pick = [&](const std::vector<std::string>& names) { return names[random() % names.size()]; };
    const auto directoryPath = [&] {
        std::string path;
        // Zero to two directory components.
        for (auto depth = random() % 3; depth > 0; --depth) path += pick(directories) + "/";
        return path;
    };
    const auto randomLayer = [&] {
        std::vector<Entry> layer;
        // 4 to 13 entries per layer.
        for (auto count = 4 + random() % 10; count > 0; --count) {
            const auto parent = directoryPath();
            const auto mode = random() % 2 ? 0755u : 0700u;
            // Of the six outcomes, a directory takes one, a file two, a link one, a named whiteout
            // one and an opaque whiteout one.
            switch (random() % 6) {
            case 0: layer.push_back({Entry::Kind::directory, parent + pick(directories), "", mode}); break;
            case 1:
            case 2:
                layer.push_back({Entry::Kind::file, parent + pick(files), std::to_string(random() % 100), mode});
                break;
            case 3: layer.push_back({Entry::Kind::symbolicLink, parent + pick(files), "target", 0777}); break;
            case 4:
                layer.push_back(
                    {Entry::Kind::whiteout, parent + ".wh." + (random() % 2 ? pick(directories) : pick(files)), "", 0});
                break;
            default: layer.push_back({Entry::Kind::whiteout, parent + ".wh..wh..opq", "", 0}); break;
            }
        }
        return layer;
    };
    const auto write = [](const std::vector<Entry>& entries, const std::filesystem::path& blob) {
        LayerBlob layer(blob);
        for (const auto& entry : entries) {
            // Each entry's mode is set on the next header before the entry is written.
            layer.next({.mode = entry.mode});
            switch (entry.kind) {
            case Entry::Kind::directory: layer.directory(entry.path); break;
            case Entry::Kind::file: layer.file(entry.path, entry.contents); break;
            case Entry::Kind::symbolicLink: layer.symbolicLink(entry.path, entry.contents); break;
            case Entry::Kind::whiteout: layer.whiteout(entry.path); break;
            }
        }
        return layer.finish();
    };
    int reordered = 0;
    for (int stack = 0; stack < 60; ++stack) {
        std::vector<std::vector<Entry>> layers{randomLayer(), randomLayer(), randomLayer()};
        Workspace written;
        Workspace whiteoutsFirst;
        auto asWritten = applierFor(written.tree, 64 * mebibyte);
        auto reorderedApplier = applierFor(whiteoutsFirst.tree, 64 * mebibyte);
        for (std::size_t index = 0; index < layers.size(); ++index) {
            auto front = layers[index];
            // stable_partition keeps the order within the whiteouts and within the other entries,
            // so only the whiteouts' place among the rest changes.
            std::stable_partition(front.begin(), front.end(),
                                  [](const Entry& entry) { return entry.kind == Entry::Kind::whiteout; });
            // Counts the layers the move changed, since a layer already led by its whiteouts
            // compares nothing new.
            if (front != layers[index]) ++reordered;
            const auto name = "layer" + std::to_string(index);
            ASSERT_EQ(applied(asWritten, written.root / name, write(layers[index], written.root / name)), "");
            ASSERT_EQ(applied(reorderedApplier, whiteoutsFirst.root / name, write(front, whiteoutsFirst.root / name)),
                      "");
        }
        // Both the host trees and the recorded declarations must match, compared through
        // described.
        ASSERT_EQ(described(asWritten, written.tree), described(reorderedApplier, whiteoutsFirst.tree))
            << "stack " << stack;
    }
    // More than a third of the 180 layers must have been reordered for the comparison to mean
    // something.
    EXPECT_GT(reordered, 60);  // of 180 layers
}

// The bounds hold what stands: an entry replaced or removed gives back its bytes and its inode,
// unless a hard link still holds the inode.
TEST(OCILayerApplierIntegrationTests, ChargesWhatStandsNotWhatWasRead) {
    const std::uint64_t capacity = 16 * mebibyte;  // 1,024 inodes
    // Declares count one-byte files named prefix0, prefix1 and so on, each owned by owner.
    const auto files = [](LayerBlob& layer, const std::string& prefix, int count, unsigned owner) -> LayerBlob& {
        for (int i = 0; i < count; ++i) layer.next({.userID = owner}).file(prefix + std::to_string(i), "x");
        return layer;
    };
    struct Case {
        std::string name;
        std::vector<std::function<void(LayerBlob&)>> layers;
        std::string refusal;  // of the last layer
    };
    // 1,000 files declared twice stand as 1,000 inodes, and three 6 MiB writes of one file stand
    // as 6 MiB, though 18 MiB were read. 1,000 whited-out files give their inodes back for 1,000
    // new ones. A hard link keeps a whited-out 10 MiB file standing, so 10 MiB more passes 16 MiB
    // until the link goes too; 1,100 files standing at once pass 1,024 inodes.
    const std::vector<Case> cases{
        {"every file declared again with another owner",
         {[&](LayerBlob& layer) { files(layer, "f", 1000, 0); },
          [&](LayerBlob& layer) { files(layer, "f", 1000, 1000); }},
         ""},
        {"one large file written by three layers",
         {[](LayerBlob& layer) { layer.zeros("large", 6 * mebibyte); },
          [](LayerBlob& layer) { layer.zeros("large", 6 * mebibyte); },
          [](LayerBlob& layer) { layer.zeros("large", 6 * mebibyte); }},
         ""},
        {"a directory whited out and as many files written",
         {[&](LayerBlob& layer) { files(layer, "d/f", 1000, 0); },
          [&](LayerBlob& layer) { files(layer.whiteout(".wh.d"), "e", 1000, 0); }},
         ""},
        {"a large file whited out while a hard link holds it",
         {[](LayerBlob& layer) { layer.zeros("large", 10 * mebibyte).hardLink("link", "large"); },
          [](LayerBlob& layer) { layer.whiteout(".wh.large").zeros("other", 10 * mebibyte); }},
         "more than the disk's 16777216 bytes"},
        {"a large file whited out with its hard link",
         {[](LayerBlob& layer) { layer.zeros("large", 10 * mebibyte).hardLink("link", "large"); },
          [](LayerBlob& layer) { layer.whiteout(".wh.large").whiteout(".wh.link").zeros("other", 10 * mebibyte); }},
         ""},
        {"more files than inodes standing at once",
         {[&](LayerBlob& layer) { files(layer, "f", 1000, 0); }, [&](LayerBlob& layer) { files(layer, "g", 100, 0); }},
         "more entries than the disk's 1024 inodes"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        auto applier = applierFor(workspace.tree, capacity);
        // After every layer, refused or not, the host tree stays within the disk's bytes and
        // inodes.
        applyStack(applier, workspace, testCase.layers, testCase.refusal, [&] {
            const auto usage = hostUsage(workspace.tree);
            EXPECT_LE(usage.bytes, capacity);
            EXPECT_LE(usage.inodes, ExtFilesystemBuilder::inodeCount(capacity));
        });
    }
    // The owners a later layer gave stand.
    Workspace workspace;
    auto applier = applierFor(workspace.tree, capacity);
    LayerBlob first(workspace.root / "first");
    files(first, "f", 10, 0);
    LayerBlob second(workspace.root / "second");
    files(second, "f", 10, 1000);
    ASSERT_EQ(applied(applier, workspace.root / "first", first.finish()), "");
    ASSERT_EQ(applied(applier, workspace.root / "second", second.finish()), "");
    ASSERT_TRUE(applier.entries().find("f9"));
    // f9 was declared by both layers, and the second layer's owner stands.
    EXPECT_EQ(applier.entries().find("f9")->userID, 1000u);
}

// A file capability as ping carries it: version 2, cap_net_raw permitted and effective.
const std::string netRawCapability{"\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                                   20};

// What the disk image is to carry and the host tree cannot: whole modification times, before the
// epoch and past 2038 too, and extended attributes, a hard link sharing its target's.
TEST(OCILayerApplierIntegrationTests, KeepsTimesAndExtendedAttributesForTheImage) {
    Workspace workspace;
    auto applier = applierFor(workspace.tree, 64 * mebibyte);
    LayerBlob lower(workspace.root / "lower");
    // ping6 is a hard link made after ping's times and attributes were given, and it must record
    // the same declaration and attributes as ping.
    lower
        .next({.seconds = 4102444800,
               .nanoseconds = 123456789,
               .attributes = {{"security.capability", netRawCapability}, {"user.origin", "layer"}}})
        .file("bin/ping", "ping")
        .hardLink("bin/ping6", "bin/ping")
        .next({.seconds = -86400, .nanoseconds = 5, .attributes = {{"user.note", "lower"}}})
        .directory("old/");
    LayerBlob upper(workspace.root / "upper");
    // The upper layer declares old again, with another time and no attributes.
    upper.next({.seconds = 1700000000}).directory("old/");
    ASSERT_EQ(applied(applier, workspace.root / "lower", lower.finish()), "");

    const auto& entries = applier.entries();
    const auto ping = entries.lookup("bin/ping");
    // lookup answers ExtFilesystemEntryTree::none for a path that is not recorded.
    ASSERT_NE(ping, ExtFilesystemEntryTree::none);
    EXPECT_EQ(entries.declaration(ping)->modifiedSeconds, 4102444800);
    EXPECT_EQ(entries.declaration(ping)->modifiedNanoseconds, 123456789u);
    // In the header's order: libarchive's writer gives the records last added first.
    const std::vector<ExtendedAttribute> pingAttributes{{"user.origin", "layer"},
                                                        {"security.capability", netRawCapability}};
    ASSERT_TRUE(entries.extendedAttributes(ping));
    EXPECT_EQ(*entries.extendedAttributes(ping), pingAttributes);
    const auto link = entries.lookup("bin/ping6");
    EXPECT_EQ(*entries.declaration(link), *entries.declaration(ping));
    ASSERT_TRUE(entries.extendedAttributes(link));
    EXPECT_EQ(*entries.extendedAttributes(link), pingAttributes);
    EXPECT_EQ(entries.find("old")->modifiedSeconds, -86400);
    EXPECT_EQ(entries.find("old")->modifiedNanoseconds, 5u);

    // A directory declared again is what the later layer says, attributes included.
    ASSERT_EQ(applied(applier, workspace.root / "upper", upper.finish()), "");
    EXPECT_EQ(entries.find("old")->modifiedSeconds, 1700000000);
    // The later declaration carries no attributes, so the lower layer's user.note is gone.
    EXPECT_FALSE(entries.extendedAttributes(entries.lookup("old")));
    // Never set on the host's files.
    EXPECT_EQ(::getxattr((workspace.tree / "bin/ping").c_str(), "user.origin", nullptr, 0), -1);
}

// GNU tar --acls writes a file's access list as text beside the mode the file has, whose group's
// bits are the list's mask, as the kernel keeps them; with --xattrs it writes the list again, as
// the attribute. libarchive folds the text's owning group entry into the mode instead.
TEST(OCILayerApplierIntegrationTests, GNUTarsAccessControlListsKeepTheirMaskInTheMode) {
    using Entry = test::AccessControlEntry;
    using Records = std::vector<std::pair<std::string, std::string>>;
    // In the text, group::--- is the owning group's own entry and mask::rwx the mask; a header
    // mode of 0670 carries the mask in its group bits.
    const std::string text = "user::rw-\nuser:4242:rwx\ngroup::---\nmask::rwx\nother::---\n";
    // The same access list as the text, in the attribute's binary form.
    const auto list = test::accessControlList(
        {{Entry::owner, 6}, {Entry::user, 7, 4242}, {Entry::owningGroup, 0}, {Entry::mask, 7}, {Entry::others, 0}});
    const std::string attribute = "SCHILY.xattr.system.posix_acl_access";
    const std::string refused = "layer entry f carries the access control list SCHILY.acl.access ";
    struct Case {
        std::string name;
        Records records;
        unsigned headerMode;
        std::uint32_t mode;  // with the attribute below; nothing made where answer is not empty
        std::vector<ExtendedAttribute> attributes;
        std::string answer = "";
        char type = '0';
    };
    // With the attribute alone and a header mode of 0600, the recorded mode 0670 takes its group
    // bits from the list's mask, rwx. The default list sits on a directory (type '5') and leaves
    // its 0750 unchanged.
    const std::vector<Case> cases{
        {"--acls", {{"SCHILY.acl.access", text}}, 0670, S_IFREG | 0670, {{"system.posix_acl_access", list}}},
        {"--acls --xattrs: the list both ways, alike",
         {{"SCHILY.acl.access", text}, {attribute, list}},
         0670,
         S_IFREG | 0670,
         {{"system.posix_acl_access", list}}},
        {"the attribute alone, beside a mode without the mask",
         {{attribute, list}},
         0600,
         S_IFREG | 0670,
         {{"system.posix_acl_access", list}}},
        {"a default list, which leaves the mode",
         {{"SCHILY.acl.default", text}},
         0750,
         S_IFDIR | 0750,
         {{"system.posix_acl_default", list}},
         "",
         '5'},
        {"the list both ways, unlike",
         {{"SCHILY.acl.access", text},
          {attribute, test::accessControlList({{Entry::owner, 6}, {Entry::owningGroup, 0}, {Entry::others, 0}})}},
         0670,
         0,
         {},
         refused + "and the extended attribute system.posix_acl_access both; one of them must go, as they differ"},
        {"a user by name alone",
         {{"SCHILY.acl.access", "user::rw-\nuser:alice:rwx\ngroup::---\nmask::rwx\nother::---\n"}},
         0670,
         0,
         {},
         refused + "naming the user alice without a numeric id; names are never looked up, as the host's users "
                   "and groups are not the guest's"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        // One pax header carries the records, and the entry f follows with the case's type and
        // header mode and no data.
        const auto bytes =
            RawTar().paxHeader(testCase.records).add({"f", testCase.type, testCase.headerMode, "", ""}).bytes();
        auto applier = applierFor(workspace.tree, 16 * mebibyte);
        EXPECT_EQ(applied(applier, workspace.root / "layer", writeLayer(workspace.root / "layer", bytes), plainLayer),
                  testCase.answer);
        if (!testCase.answer.empty()) continue;
        const auto node = applier.entries().lookup("f");
        ASSERT_NE(applier.entries().declaration(node), nullptr);
        // mode holds the file type as well as the permission bits, hence S_IFREG or S_IFDIR.
        EXPECT_EQ(applier.entries().declaration(node)->mode, testCase.mode);
        ASSERT_NE(applier.entries().extendedAttributes(node), nullptr);
        EXPECT_EQ(*applier.entries().extendedAttributes(node), testCase.attributes);
    }
}

// libarchive reads an id given as text as at most 2147483647, a user of its own. GNU tar
// --acls --numeric-owner writes the ids as text; with --xattrs also as the attribute, which
// holds them exactly and is kept.
TEST(OCILayerApplierIntegrationTests, AnAccessControlListGrantsNoOtherUserThanItNames) {
    using Entry = test::AccessControlEntry;
    using Records = std::vector<std::pair<std::string, std::string>>;
    const auto text = [](const std::string& first, const std::string& second) {
        // The text names two users by numeric id, the first with r-- and the second with rw-.
        return "user::rw-\nuser:" + first + ":r--\nuser:" + second + ":rw-\ngroup::r--\nmask::rw-\nother::---\n";
    };
    const auto list = [](std::uint32_t first, std::uint32_t second) {
        return test::accessControlList({{Entry::owner, 6},
                                        {Entry::user, 4, first},
                                        {Entry::user, 6, second},
                                        {Entry::owningGroup, 4},
                                        {Entry::mask, 6},
                                        {Entry::others, 0}});
    };
    const std::string attribute = "SCHILY.xattr.system.posix_acl_access";
    const std::string refused = "layer entry f carries the access control list SCHILY.acl.access ";
    // 2147483647 is the largest signed 32-bit integer.
    const std::string ceiling =
        refused +
        "naming the user 2147483647, as which libarchive reads any larger id given as text: the list may grant another "
        "user's access; the extended attribute system.posix_acl_access beside it would give the ids exactly";
    const std::string differ =
        refused + "and the extended attribute system.posix_acl_access both; one of them must go, as they differ";
    struct Case {
        std::string name;
        Records records;
        std::string answer;  // "" where the file carries expected
        std::string expected = "";
    };
    // 4294967296 is 2^32, an id no 32-bit uid reaches, while 2147483646 lies one below the ceiling
    // and is kept. Where the attribute comes with the text, its exact ids are kept, even past the
    // ceiling. A difference in ids or permissions between the two is refused.
    const std::vector<Case> cases{
        {"--acls, ids beyond the ceiling", {{"SCHILY.acl.access", text("2147483648", "3000000000")}}, ceiling},
        {"--acls, an id no user has", {{"SCHILY.acl.access", text("1000", "4294967296")}}, ceiling},
        {"--acls, ids below the ceiling",
         {{"SCHILY.acl.access", text("1000", "2147483646")}},
         "",
         list(1000, 2147483646)},
        {"--acls --xattrs, ids beyond the ceiling",
         {{"SCHILY.acl.access", text("2147483648", "3000000000")}, {attribute, list(2147483648u, 3000000000u)}},
         "",
         list(2147483648u, 3000000000u)},
        {"--acls --xattrs, the attribute's unused ids as -1 or any",
         {{"SCHILY.acl.access", text("1000", "3000000000")},
          {attribute, test::accessControlList({{Entry::owner, 6, 0},
                                               {Entry::user, 4, 1000},
                                               {Entry::user, 6, 3000000000u},
                                               {Entry::owningGroup, 4, 7},
                                               {Entry::mask, 6},
                                               {Entry::others, 0, 0}})}},
         "",
         test::accessControlList({{Entry::owner, 6, 0},
                                  {Entry::user, 4, 1000},
                                  {Entry::user, 6, 3000000000u},
                                  {Entry::owningGroup, 4, 7},
                                  {Entry::mask, 6},
                                  {Entry::others, 0, 0}})},
        {"the text beyond the ceiling, the attribute below it",
         {{"SCHILY.acl.access", text("1000", "3000000000")}, {attribute, list(1000, 2000)}},
         differ},
        // libarchive keeps one entry of the two ids it reads alike, with the later's permissions.
        {"other permissions beyond the ceiling",
         {{"SCHILY.acl.access", text("2147483648", "3000000000")},
          {attribute, test::accessControlList({{Entry::owner, 6},
                                               {Entry::user, 6, 2147483648u},
                                               {Entry::user, 4, 3000000000u},
                                               {Entry::owningGroup, 4},
                                               {Entry::mask, 6},
                                               {Entry::others, 0}})}},
         differ},
        {"the same ids, other permissions",
         {{"SCHILY.acl.access", text("1000", "3000000000")},
          {attribute, test::accessControlList({{Entry::owner, 6},
                                               {Entry::user, 6, 1000},
                                               {Entry::user, 6, 3000000000u},
                                               {Entry::owningGroup, 4},
                                               {Entry::mask, 6},
                                               {Entry::others, 0}})}},
         differ},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        const auto bytes = RawTar().paxHeader(testCase.records).add({"f", '0', 0660, "", ""}).bytes();
        auto applier = applierFor(workspace.tree, 16 * mebibyte);
        EXPECT_EQ(applied(applier, workspace.root / "layer", writeLayer(workspace.root / "layer", bytes), plainLayer),
                  testCase.answer);
        if (!testCase.answer.empty()) continue;
        const auto node = applier.entries().lookup("f");
        ASSERT_NE(applier.entries().extendedAttributes(node), nullptr);
        EXPECT_EQ(*applier.entries().extendedAttributes(node),
                  (std::vector<ExtendedAttribute>{{"system.posix_acl_access", testCase.expected}}));
        // The mask rw- matches the header's group bits, 6, so the mode stays 0660.
        EXPECT_EQ(applier.entries().declaration(node)->mode, S_IFREG | 0660u);
    }
}

TEST(OCILayerApplierIntegrationTests, RefusesExtendedAttributesExt4DoesNotHold) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> attributes = {};
        std::string message;
    };
    // system.data and namespaces of no name or unknown names are refused by name. A 4,040-byte
    // value is refused where 4,000 is taken, so the bound for one inode lies between them, and a
    // hundred 40-byte values with their names pass it too.
    const std::vector<Case> cases{
        {"ext4's own inline data", {{"system.data", "x"}}, "carries the extended attribute system.data"},
        {"a namespace of no name", {{"user.", "x"}}, "carries the extended attribute user."},
        {"one too large for a block",
         {{"user.large", std::string(4040, 'v')}},
         "more extended attributes than ext4 holds for one inode"},
        {"an unknown namespace", {{"other.name", "x"}}, "carries the extended attribute other.name"},
        {"a name longer than 255 bytes", {{"user." + std::string(256, 'n'), "x"}}, "name longer than ext4 holds"},
        {"more than an inode and a block",
         {{"user.large", std::string(4100, 'v')}},
         "more extended attributes than ext4 holds for one inode"},
        {"many that together exceed them",
         [] {
             std::vector<std::pair<std::string, std::string>> many;
             for (int i = 0; i < 100; ++i) many.emplace_back("user.n" + std::to_string(i), std::string(40, 'v'));
             return many;
         }(),
         "more extended attributes than ext4 holds for one inode"},
        {"a block's worth", {{"user.large", std::string(4000, 'v')}}, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        auto applier = applierFor(workspace.tree, 64 * mebibyte);
        LayerBlob layer(workspace.root / "layer");
        // Every case puts its attributes on one file, f.
        layer.next({.attributes = testCase.attributes}).file("f", "x");
        const auto answer = applied(applier, workspace.root / "layer", layer.finish());
        if (testCase.message.empty()) {
            EXPECT_EQ(answer, "");
        } else {
            EXPECT_NE(answer.find(testCase.message), std::string::npos) << answer;
        }
    }
}

}  // namespace
}  // namespace nz
