#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Brings com_err.h and ext2_err.h in with C linkage; included on their own they lack it.
#include <ext2fs/ext2fs.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DescribedErrorPrinting.hpp"
#include "LayerApplication.hpp"
#include "LayerBlob.hpp"
#include "RawTar.hpp"
#include "Runtime/VirtualMachineImage/ExtFilesystemBuilder.hpp"
#include "Runtime/VirtualMachineImage/OCILayerApplier.hpp"
#include "Support/Subprocess.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

using test::applied;
using test::LayerBlob;
using test::measuredDisk;
using test::RawTar;
using test::TemporaryDirectory;
using Layers = std::vector<std::function<void(LayerBlob&)>>;

constexpr std::uint64_t mebibyte = 1024 * 1024;
constexpr std::uint64_t block = ExtFilesystemBuilder::blockBytes;

struct Workspace {
    TemporaryDirectory root{"nz-layer-books"};
    std::filesystem::path tree = root / "tree";
    std::filesystem::path image = root / "disk.ext4";
    int layers = 0;
    Workspace() { std::filesystem::create_directories(tree); }

    // "" when the layer applies, else the error's description.
    std::string apply(OCILayerApplier& applier, const std::function<void(LayerBlob&)>& entries) {
        const auto blob = root / ("layer" + std::to_string(layers++));
        LayerBlob layer(blob);
        entries(layer);
        return applied(applier, blob, layer.finish());
    }
};

std::string described(const OCILayerBudget::Books& books) {
    std::ostringstream text;
    text << books.bytes << " bytes, " << books.inodes << " inodes, " << books.hardLinks << " hard links, "
         << books.attributeBytes << " attribute bytes";
    return text.str();
}

// The tree as it stands, written as one layer: every directory, file and link with its declared
// mode and attributes, the names of one inode as hard links.
void writeFlattened(const OCILayerApplier& applier, const std::filesystem::path& tree, LayerBlob& layer) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());  // each directory before what it holds
    std::map<ino_t, std::string> firstNames;
    for (const auto& path : paths) {
        const auto relative = path.lexically_relative(tree).string();
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        const auto node = applier.entries().lookup(relative);
        const auto* declared = applier.entries().declaration(node);
        LayerBlob::Details details{.mode = declared ? declared->mode & 07777 : 0};
        if (const auto* attributes = applier.entries().extendedAttributes(node)) {
            for (const auto& attribute : *attributes) details.attributes.emplace_back(attribute.name, attribute.value);
        }
        layer.next(details);
        if (S_ISDIR(status.st_mode)) {
            layer.directory(relative);
            continue;
        }
        if (const auto [first, isNew] = firstNames.try_emplace(status.st_ino, relative); !isNew) {
            layer.hardLink(relative, first->second);
        } else if (S_ISLNK(status.st_mode)) {
            layer.symbolicLink(relative, std::filesystem::read_symlink(path).string());
        } else {
            std::ifstream file(path, std::ios::binary);
            layer.file(relative, std::string(std::istreambuf_iterator<char>(file), {}));
        }
    }
}

// What the budget holds for the tree as it stands, had it been one layer.
OCILayerBudget::Books flattenedBooks(const OCILayerApplier& applier, const std::filesystem::path& tree,
                                     const ExtFilesystemCapacity& disk) {
    Workspace flat;
    OCILayerApplier fresh(flat.tree, disk);
    const auto answer = flat.apply(fresh, [&](LayerBlob& layer) { writeFlattened(applier, tree, layer); });
    EXPECT_EQ(answer, "");
    return fresh.books();
}

// "" when e2fsck finds the image clean, else its report.
std::string fileSystemCheck(const std::filesystem::path& image) {
    const auto checked = Subprocess::run({"/usr/sbin/e2fsck", {"-f", "-n", image.string()}, {}, std::nullopt});
    return checked.termination.status == 0 ? "" : checked.standardOutput + checked.standardError;
}

std::uint64_t freeBytes(const std::filesystem::path& image) {
    ext2_filsys filesystem = nullptr;
    if (ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem) != 0) return ~0ull;
    const auto free = ext2fs_free_blocks_count(filesystem->super) * block;
    ext2fs_close_free(&filesystem);
    return free;
}

// "" when the tree builds into a clean image, else why not.
std::string built(const OCILayerApplier& applier, const Workspace& workspace, std::uint64_t capacity) {
    try {
        ExtFilesystemBuilder::system().build(workspace.tree, applier.entries(), workspace.image, capacity);
    } catch (const DescribedError& error) {
        return error.description();
    }
    return fileSystemCheck(workspace.image);
}

// What a file name takes in its directory, as the budget charges it.
std::uint64_t nameCharge(const std::string& name) {
    const std::uint64_t record = (8 + name.size() + 3) / 4 * 4;
    return record + record / 2;
}

// Layers of random entries, whiteouts anywhere among them. Directory names only ever name
// directories, so no entry lies beneath a file; hard links follow their target in the layer.
class RandomLayers {
public:
    explicit RandomLayers(unsigned seed) : random_(seed) {}

    void write(LayerBlob& layer) {
        for (auto count = 5 + random_() % 10; count > 0; --count) {
            const auto parent = directoryPath();
            switch (random_() % 10) {
            case 0: layer.next(details()).directory(parent + pick(directories_)); break;
            case 1:
            case 2: layer.next(details()).file(parent + pick(files_), contents()); break;
            case 3: layer.symbolicLink(parent + pick(files_), random_() % 2 ? "t" : std::string(100, 't')); break;
            case 4: {
                const auto target = parent + pick(files_);
                layer.next(details()).file(target, contents()).hardLink(pick(links_), target);
                break;
            }
            case 5: {
                const auto target = parent + pick(files_);
                layer.symbolicLink(target, std::string(80, 's')).hardLink(pick(links_), target);
                break;
            }
            case 6:
            case 7: layer.whiteout(parent + ".wh." + pick(random_() % 2 ? directories_ : files_)); break;
            case 8: layer.whiteout(".wh." + pick(links_)); break;
            default: layer.whiteout(parent + ".wh..wh..opq"); break;
            }
        }
    }

private:
    const std::string& pick(const std::vector<std::string>& names) { return names[random_() % names.size()]; }
    std::string directoryPath() {
        std::string path;
        for (auto depth = random_() % 3; depth > 0; --depth) path += pick(directories_) + "/";
        return path;
    }
    std::string contents() {
        static const std::vector<std::size_t> sizes{0, 100, block, block + 1, 50000, 300000};
        return std::string(sizes[random_() % sizes.size()], 'x');
    }
    LayerBlob::Details details() {
        switch (random_() % 4) {
        case 0: return {.attributes = {{"user.small", std::string(20, 'v')}}};
        case 1: return {.attributes = {{"user.large", std::string(300, 'v')}}};  // beyond the inode's room
        default: return {};
        }
    }

    std::mt19937 random_;
    const std::vector<std::string> directories_{"a", "b", "c"};
    const std::vector<std::string> files_{"f", "g", "h"};
    const std::vector<std::string> links_{"l1", "l2"};
};

// After every layer of random stacks, the budget holds what the tree as it stands costs, however
// the layers got there. Filled to what the budget leaves, the tree builds into a clean image that
// has at most 1 % of the disk to spare.
TEST(OCILayerBooksIntegrationTests, TheBooksFollowTheLivingTreeAndEveryStackTheyAcceptBuilds) {
    constexpr std::uint64_t capacity = 16 * mebibyte;
    const auto disk = measuredDisk(capacity);
    for (unsigned stack = 0; stack < 25; ++stack) {
        SCOPED_TRACE("stack " + std::to_string(stack));
        Workspace workspace;
        OCILayerApplier applier(workspace.tree, disk);
        RandomLayers layers(20261215 + stack);
        for (int index = 0; index < 4; ++index) {
            ASSERT_EQ(workspace.apply(applier, [&](LayerBlob& layer) { layers.write(layer); }), "");
            ASSERT_EQ(described(applier.books()), described(flattenedBooks(applier, workspace.tree, disk)))
                << "after layer " << index;
        }
        const auto inodes = applier.remainingInodes();
        ASSERT_EQ(workspace.apply(applier,
                                  [&](LayerBlob& layer) {
                                      for (std::uint64_t i = 0; i < inodes - 1; ++i) layer.file(std::to_string(i), "");
                                  }),
                  "");
        const auto fill = (applier.remainingBytes() - nameCharge("fill")) / block * block;
        ASSERT_EQ(workspace.apply(applier, [&](LayerBlob& layer) { layer.file("fill", std::string(fill, 'x')); }), "");
        ASSERT_EQ(built(applier, workspace, capacity), "");
        EXPECT_LE(freeBytes(workspace.image), capacity / 100);
    }
}

// A directory of 3,000 files with the longest names, their data between its blocks: filled to
// what the budget leaves, it builds, and what the budget kept back for the names is under 1 %.
TEST(OCILayerBooksIntegrationTests, ADirectoryOfLongNamesFilledToTheLastBlockBuilds) {
    constexpr std::uint64_t capacity = 64 * mebibyte;
    Workspace workspace;
    OCILayerApplier applier(workspace.tree, measuredDisk(capacity));
    ASSERT_EQ(workspace.apply(applier,
                              [](LayerBlob& layer) {
                                  for (int i = 0; i < 3000; ++i) {
                                      const auto name = std::to_string(i);
                                      layer.file("d/" + name + std::string(255 - name.size(), 'n'), "x");
                                  }
                              }),
              "");
    const auto fill = (applier.remainingBytes() - nameCharge("fill")) / block * block;
    ASSERT_EQ(workspace.apply(applier, [&](LayerBlob& layer) { layer.file("fill", std::string(fill, 'x')); }), "");
    EXPECT_EQ(built(applier, workspace, capacity), "");
    EXPECT_LE(freeBytes(workspace.image), capacity / 100);
}

// One block or one inode beyond what the budget leaves is refused in its words; what it leaves
// exactly builds.
TEST(OCILayerBooksIntegrationTests, RefusesOneBlockOrOneInodeBeyondWhatIsLeft) {
    constexpr std::uint64_t capacity = 16 * mebibyte;
    const auto disk = measuredDisk(capacity);
    const auto lower = [](LayerBlob& layer) {
        layer.directory("d").file("d/f", std::string(10000, 'x')).symbolicLink("l", std::string(100, 't'));
    };
    struct Case {
        std::string name;
        std::uint64_t extraBlocks;
        std::uint64_t extraInodes;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"what is left", 0, 0, ""},
        {"a block more", 1, 0, "the image's layers unpack to more than the disk's 16777216 bytes"},
        {"an inode more", 0, 1, "the image's layers hold more entries than the disk's 1024 inodes"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        OCILayerApplier applier(workspace.tree, disk);
        ASSERT_EQ(workspace.apply(applier, lower), "");
        // Empty files take the inodes, then one file the bytes.
        const auto files = applier.remainingInodes() - 1 + testCase.extraInodes;
        std::uint64_t names = nameCharge("fill");
        for (std::uint64_t i = 0; i < files; ++i) names += nameCharge("e" + std::to_string(i));
        const auto fill = (applier.remainingBytes() - names) / block * block + testCase.extraBlocks * block;
        const auto answer = workspace.apply(applier, [&](LayerBlob& layer) {
            for (std::uint64_t i = 0; i < files; ++i) layer.file("e" + std::to_string(i), "");
            layer.file("fill", std::string(fill, 'x'));
        });
        EXPECT_EQ(answer, testCase.refusal);
        if (testCase.refusal.empty()) {
            EXPECT_EQ(built(applier, workspace, capacity), "");
        }
    }
}

// Stacks the budget once let through to a failing build, or refused though they fit: each is
// refused in the budget's words or builds into a clean image.
TEST(OCILayerBooksIntegrationTests, TheBudgetAnswersWhatTheBuiltImageNeeds) {
    constexpr std::uint64_t capacity = 64 * mebibyte;
    const std::string tooManyBytes = "the image's layers unpack to more than the disk's 67108864 bytes";
    const std::string tooManyInodes = "the image's layers hold more entries than the disk's 4096 inodes";
    const auto hardLinksToASymbolicLink = [](int count) {
        return [count](LayerBlob& layer) {
            layer.symbolicLink("l", std::string(100, 't'));
            for (int i = 0; i < count; ++i) layer.hardLink("h" + std::to_string(i), "l");
        };
    };
    // A deep path made and removed again, its parents with it: what they took comes back.
    const auto deepPath = [] {
        std::string path = "p";
        for (int depth = 0; depth < 10; ++depth) path += "/" + std::string(100, 'd');
        return path + "/f";
    }();
    struct Case {
        std::string name;
        Layers layers;
        std::string refusal;  // of the last layer
    };
    const std::vector<Case> cases{
        {"a 57 MiB file", {[](LayerBlob& layer) { layer.file("f", std::string(57 * mebibyte, 'x')); }}, ""},
        {"a 63 MiB file, beside what the file system takes",
         {[](LayerBlob& layer) { layer.zeros("f", 63 * mebibyte); }},
         tooManyBytes},
        {"2,000 files with an attribute block each beside a 52 MiB file",
         {[](LayerBlob& layer) {
             for (int i = 0; i < 2000; ++i) {
                 layer.next({.attributes = {{"user.a", std::string(4000, 'v')}}}).file("f" + std::to_string(i), "");
             }
             layer.zeros("large", 52 * mebibyte);
         }},
         tooManyBytes},
        {"3,000 hard links to a long symbolic link", {hardLinksToASymbolicLink(3000)}, ""},
        {"4,100 hard links to a long symbolic link, an inode each in the image",
         {hardLinksToASymbolicLink(4100)},
         tooManyInodes},
        {"a deep path's parents made and removed 100 times beside a 50 MiB file",
         {[&](LayerBlob& layer) { layer.zeros("large", 50 * mebibyte); },
          [&](LayerBlob& layer) {
              for (int cycle = 0; cycle < 100; ++cycle) layer.file(deepPath, "x").file("p", "x").directory("p");
          }},
         ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        OCILayerApplier applier(workspace.tree, measuredDisk(capacity));
        std::string answer;
        for (const auto& layer : testCase.layers) {
            answer = workspace.apply(applier, layer);
            if (!answer.empty()) break;
        }
        EXPECT_EQ(answer, testCase.refusal);
        if (answer.empty()) {
            EXPECT_EQ(described(applier.books()),
                      described(flattenedBooks(applier, workspace.tree, measuredDisk(capacity))));
            EXPECT_EQ(built(applier, workspace, capacity), "");
        }
    }
}

// A file's extent tree as mkfs.ext4 grows it, and an attribute block the disk holds once however
// many names its inode has: filled to what the budget leaves, each stack builds into a clean
// image with at most 1 % of the disk to spare, and the books equal the tree as it stands.
TEST(OCILayerBooksIntegrationTests, FragmentedAndHardLinkedFilesFilledToTheLastBlockBuild) {
    constexpr std::uint64_t capacity = 64 * mebibyte;
    const auto withAttribute = [](char value) {
        return LayerBlob::Details{.attributes = {{"user.a", std::string(4000, value)}}};
    };
    const auto linked = [&](int links) {
        return [=](LayerBlob& layer) {
            layer.next(withAttribute('v')).file("f", "x");
            for (int i = 0; i < links; ++i) layer.hardLink("l" + std::to_string(i), "f");
        };
    };
    struct Case {
        std::string name;
        Layers layers;
        bool flattens = true;  // false: flattened, a sparse file would be whole
    };
    const std::vector<Case> cases{
        {"ten sparse files of 1,361 one-block regions",
         {[](LayerBlob& layer) {
             for (int i = 0; i < 10; ++i) layer.sparse("s" + std::to_string(i), 1361, 2 * block);
         }},
         false},
        {"a file with a 4,000-byte attribute and 4,000 hard links", {linked(4000)}},
        {"a linked file's first name removed and another made a file with an attribute of its own",
         {linked(100), [&](LayerBlob& layer) { layer.whiteout(".wh.f").next(withAttribute('w')).file("l5", "y"); }}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        OCILayerApplier applier(workspace.tree, measuredDisk(capacity));
        for (const auto& layer : testCase.layers) ASSERT_EQ(workspace.apply(applier, layer), "");
        if (testCase.flattens) {
            EXPECT_EQ(described(applier.books()),
                      described(flattenedBooks(applier, workspace.tree, measuredDisk(capacity))));
        }
        const auto fill = (applier.remainingBytes() - nameCharge("fill")) / block * block;
        ASSERT_EQ(workspace.apply(applier, [&](LayerBlob& layer) { layer.file("fill", std::string(fill, 'x')); }), "");
        EXPECT_EQ(built(applier, workspace, capacity), "");
        EXPECT_LE(freeBytes(workspace.image), capacity / 100);
    }
}

// The names ext4 holds of one inode, read from the image.
std::uint64_t linkCount(const std::filesystem::path& image, const char* path) {
    ext2_filsys filesystem = nullptr;
    if (ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &filesystem) != 0) return 0;
    ext2_ino_t number = 0;
    struct ext2_inode inode {};
    const bool found = ext2fs_namei(filesystem, EXT2_ROOT_INO, EXT2_ROOT_INO, path, &number) == 0 &&
                       ext2fs_read_inode(filesystem, number, &inode) == 0;
    ext2fs_close_free(&filesystem);
    return found ? inode.i_links_count : 0;
}

// A thousand names to a directory: mkfs.ext4 searches a directory from its start for each name.
std::string spreadName(const std::string& prefix, int index) {
    return prefix + std::to_string(index / 1000) + "/" + std::to_string(index);
}

// ext4 holds at most 65,000 names of one inode, and mkfs.ext4 counts them in 16 bits: 65,000
// build into a clean image that counts them all, and one more is refused as its layer is read.
TEST(OCILayerBooksIntegrationTests, AFileHoldsAtMostTheNamesExt4Counts) {
    constexpr std::uint64_t capacity = 1024 * mebibyte;  // 65,536 inodes, as many hard links
    Workspace workspace;
    OCILayerApplier applier(workspace.tree, measuredDisk(capacity));
    ASSERT_EQ(workspace.apply(applier,
                              [&](LayerBlob& layer) {
                                  layer.file("f", "x");
                                  for (int i = 1; i < 65000; ++i) layer.hardLink(spreadName("d", i), "f");
                              }),
              "");
    ASSERT_EQ(built(applier, workspace, capacity), "");
    EXPECT_EQ(linkCount(workspace.image, "f"), 65000u);
    EXPECT_EQ(workspace.apply(applier, [&](LayerBlob& layer) { layer.hardLink("more", spreadName("d", 1)); }),
              "layer hard link more gives d0/1 more than the 65000 names ext4 holds for one file");
}

// The names of a symbolic link are an inode each on the disk: ext4's limit on one inode's names
// is not theirs, nor is the host's.
TEST(OCILayerBooksIntegrationTests, ASymbolicLinkTakesMoreNamesThanOneInodeHolds) {
    constexpr std::uint64_t capacity = 1024 * mebibyte;
    Workspace workspace;
    OCILayerApplier applier(workspace.tree, measuredDisk(capacity));
    EXPECT_EQ(workspace.apply(applier,
                              [&](LayerBlob& layer) {
                                  layer.symbolicLink("s", "elsewhere");
                                  for (int i = 1; i <= 65000; ++i) layer.hardLink(spreadName("e", i), "s");
                              }),
              "");
    EXPECT_EQ(std::filesystem::read_symlink(workspace.tree / "e65" / "65000"), "elsewhere");
}

// A layer is accepted or refused alike, with the same result, wherever its whiteouts stand: near
// the disk's limit too.
TEST(OCILayerBooksIntegrationTests, AStackIsAcceptedAlikeWhereverItsWhiteoutsStand) {
    constexpr std::uint64_t capacity = 64 * mebibyte;
    struct Case {
        std::string name;
        std::function<void(LayerBlob&)> lower;
        std::function<void(LayerBlob&)> entries;
        std::function<void(LayerBlob&)> whiteouts;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"a new 40 MiB file and the whiteout of the lower one",
         [](LayerBlob& layer) { layer.zeros("z/old", 40 * mebibyte); },
         [](LayerBlob& layer) { layer.zeros("new", 40 * mebibyte); },
         [](LayerBlob& layer) { layer.whiteout("z/.wh.old"); }, ""},
        {"a lower directory made a symbolic link, a whiteout beneath it",
         [](LayerBlob& layer) { layer.directory("x").file("x/y", "1"); },
         [](LayerBlob& layer) { layer.symbolicLink("x", "elsewhere"); },
         [](LayerBlob& layer) { layer.whiteout("x/.wh.y"); }, ""},
        {"a lower symbolic link made a directory, a whiteout beneath it hiding nothing",
         [](LayerBlob& layer) { layer.directory("d").file("d/y", "1").symbolicLink("x", "d"); },
         [](LayerBlob& layer) { layer.directory("x").file("x/z", "2"); },
         [](LayerBlob& layer) { layer.whiteout("x/.wh.y"); }, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::vector<std::string> outcomes;
        for (const bool whiteoutsFirst : {false, true}) {
            Workspace workspace;
            OCILayerApplier applier(workspace.tree, measuredDisk(capacity));
            ASSERT_EQ(workspace.apply(applier, testCase.lower), "");
            const auto answer = workspace.apply(applier, [&](LayerBlob& layer) {
                if (whiteoutsFirst) testCase.whiteouts(layer);
                testCase.entries(layer);
                if (!whiteoutsFirst) testCase.whiteouts(layer);
            });
            EXPECT_NE(answer.find(testCase.refusal), std::string::npos) << answer;
            std::string paths;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace.tree)) {
                paths += entry.path().lexically_relative(workspace.tree).string() + " ";
            }
            outcomes.push_back(answer + " | " + paths + "| " + described(applier.books()));
        }
        EXPECT_EQ(outcomes[0], outcomes[1]);
    }
}

// ext4 maps at most 2^32 - 1 blocks of a file: Linux holds no larger file, and mkfs.ext4 -d
// writes one of a block more that e2fsck finds damaged. The largest builds into a clean image;
// a byte more is refused when the layer is read, before the file is made.
TEST(OCILayerBooksIntegrationTests, AFileLargerThanExt4HoldsIsRefusedAndTheLargestBuilds) {
    constexpr std::uint64_t largest = ((1ull << 32) - 1) * block;
    const std::string refusal =
        "layer entry huge is a file of 17592186040321 bytes, more than ext4's 17592186040320 "
        "bytes for one file";
    struct Case {
        std::string name;
        std::uint64_t size;
        std::string answer;
    };
    for (const auto& testCase :
         std::vector<Case>{{"the largest", largest, ""}, {"a byte more", largest + 1, refusal}}) {
        SCOPED_TRACE(testCase.name);
        Workspace workspace;
        // A sparse file whose one byte of data is its last, in pax's sparse format 1.0: the map
        // leads the data.
        std::string map = "1\n" + std::to_string(testCase.size - 1) + "\n1\n";
        map.resize(512, '\0');
        RawTar tar;
        tar.paxHeader({{"GNU.sparse.major", "1"},
                       {"GNU.sparse.minor", "0"},
                       {"GNU.sparse.name", "huge"},
                       {"GNU.sparse.realsize", std::to_string(testCase.size)}})
            .file("GNUSparseFile.0/huge", map + "x");
        const auto blob = workspace.root / "layer";
        std::ofstream(blob, std::ios::binary) << tar.bytes();
        OCILayerApplier applier(workspace.tree, measuredDisk(16 * mebibyte));

        EXPECT_EQ(applied(applier, blob, test::fileDigest(blob), test::plainLayer), testCase.answer);
        if (!testCase.answer.empty()) {
            EXPECT_FALSE(std::filesystem::exists(workspace.tree / "huge"));
            continue;
        }
        ASSERT_EQ(std::filesystem::file_size(workspace.tree / "huge"), largest);
        EXPECT_EQ(built(applier, workspace, 16 * mebibyte), "");
    }
}

// A path 255 deep made and removed again and again costs the host 254 directories each time:
// they count against the bound on entries read, each as four entries, so that it stops the
// layer after no more host work than as many entries would take.
TEST(OCILayerBooksIntegrationTests, DirectoriesMadeForParentsCountAsEntriesRead) {
    constexpr std::uint64_t capacity = 16 * mebibyte;  // 1,024 inodes, 2,048 entries read
    std::string deep = "p";
    for (int depth = 0; depth < 254; ++depth) deep += "/d";
    Workspace workspace;
    OCILayerApplier applier(workspace.tree, measuredDisk(capacity));
    const auto answer = workspace.apply(applier, [&](LayerBlob& layer) {
        for (int cycle = 0; cycle < 100; ++cycle) layer.file(deep + "/f", "x").file("p", "x").directory("p");
    });
    EXPECT_EQ(answer, "the image's layers hold more than 2048 entries in all, twice the disk's 1024 inodes");

    // Below the bound the same layer applies.
    Workspace fewer;
    OCILayerApplier again(fewer.tree, measuredDisk(capacity));
    EXPECT_EQ(fewer.apply(again,
                          [&](LayerBlob& layer) {
                              for (int cycle = 0; cycle < 2; ++cycle) {
                                  layer.file(deep + "/f", "x").file("p", "x").directory("p");
                              }
                          }),
              "");
}

}  // namespace
}  // namespace nz
