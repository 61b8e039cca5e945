#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/VirtualMachineImage/ExtFilesystemEntryTree.hpp"

// The tree holds its nodes and names in arrays: this binary's array allocations are counted, so
// a test can see what the tree holds, and can make one fail.
namespace {

std::atomic<std::int64_t> arrayBytes{0};
// The countdown to the allocation that fails; 0: none fails.
std::atomic<int> failingArrayAllocation{0};

}  // namespace

void* operator new[](std::size_t size) {
    if (failingArrayAllocation.load() > 0 && failingArrayAllocation.fetch_sub(1) == 1) throw std::bad_alloc();
    // Room before the block for its size, kept at the block's alignment.
    auto* held = static_cast<std::max_align_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (!held) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(held) = size;
    arrayBytes += static_cast<std::int64_t>(size);
    return held + 1;
}

void operator delete[](void* block) noexcept {
    if (!block) return;
    auto* held = static_cast<std::max_align_t*>(block) - 1;
    arrayBytes -= static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(held));
    std::free(held);
}

void operator delete[](void* block, std::size_t) noexcept { operator delete[](block); }

namespace nz {
namespace {

using Tree = ExtFilesystemEntryTree;

std::map<std::string, std::uint32_t> declared(const Tree& tree) {
    std::map<std::string, std::uint32_t> listing;
    tree.forEachDeclared([&](const std::string& path, Tree::Node node) {
        EXPECT_EQ(tree.path(node), path);
        EXPECT_TRUE(listing.emplace(path, tree.declaration(node)->mode).second) << path << " visited twice";
    });
    return listing;
}

TEST(ExtFilesystemEntryTreeTests, WalksEveryDeclaredPathAndRemovesWholeSubtrees) {
    Tree tree;
    tree.declare("", {0, 0, 040755});
    for (const auto* path : {"a/b/c/one", "a/b/c/two", "a/b/three", "a/four", "five", "a/b/c/deeper/six"}) {
        tree.declare(path, {0, 0, 0100644});
    }
    tree.declare("a/b", {0, 0, 040700});

    EXPECT_EQ(declared(tree), (std::map<std::string, std::uint32_t>{{"", 040755},
                                                                    {"a/b", 040700},
                                                                    {"a/b/c/one", 0100644},
                                                                    {"a/b/c/two", 0100644},
                                                                    {"a/b/three", 0100644},
                                                                    {"a/b/c/deeper/six", 0100644},
                                                                    {"a/four", 0100644},
                                                                    {"five", 0100644}}));
    EXPECT_EQ(tree.size(), 11u);   // the root, a, c and deeper undeclared
    EXPECT_FALSE(tree.find("a"));  // implied only
    EXPECT_FALSE(tree.find("a/b/c/one/more"));

    const auto b = tree.child(tree.child(Tree::root, "a"), "b");
    const auto c = tree.child(b, "c");
    ASSERT_NE(c, Tree::none);
    EXPECT_EQ(tree.path(tree.child(c, "one")), "a/b/c/one");
    tree.remove(b);
    EXPECT_FALSE(tree.contains(b));
    EXPECT_FALSE(tree.contains(c));
    EXPECT_EQ(tree.child(tree.child(Tree::root, "a"), "b"), Tree::none);
    EXPECT_EQ(declared(tree),
              (std::map<std::string, std::uint32_t>{{"", 040755}, {"a/four", 0100644}, {"five", 0100644}}));
    EXPECT_EQ(tree.size(), 4u);

    // The name again is a new node, perhaps under a removed one's number: it holds only what it
    // was given.
    tree.declare("a/b", {0, 0, 0120777});
    const auto again = tree.child(tree.child(Tree::root, "a"), "b");
    EXPECT_FALSE(tree.isDirectory(again));
    EXPECT_EQ(tree.firstChild(again), Tree::none);
    EXPECT_EQ(tree.path(again), "a/b");
    EXPECT_EQ(tree.extendedAttributes(again), nullptr);
    tree.remove(Tree::root);  // the root stays
    EXPECT_TRUE(tree.contains(Tree::root));
    EXPECT_EQ(tree.size(), 5u);
}

TEST(ExtFilesystemEntryTreeTests, RefusesNodesNeverGivenAndPathsWithEmptyNames) {
    Tree tree;
    tree.declare("a/b", {0, 0, 0100644});
    for (const auto node : {Tree::none, static_cast<Tree::Node>(tree.size())}) {
        EXPECT_THROW(tree.declaration(node), std::out_of_range);
        EXPECT_THROW(tree.isDirectory(node), std::out_of_range);
        EXPECT_THROW(tree.name(node), std::out_of_range);
        EXPECT_THROW(tree.firstChild(node), std::out_of_range);
        EXPECT_THROW(tree.declare(node, {}), std::out_of_range);
        EXPECT_THROW(tree.addChild(node, "x"), std::out_of_range);
        EXPECT_EQ(tree.child(node, "a"), Tree::none);
    }
    for (const auto* path : {"a//b", "/a", "a/", "/"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(Tree::components(path), std::invalid_argument);
        EXPECT_THROW(tree.declare(std::string_view(path), {}), std::invalid_argument);
    }
    EXPECT_EQ(Tree::components("a/b"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_TRUE(Tree::components("").empty());
}

TEST(ExtFilesystemEntryTreeTests, ExtendedAttributesGoWithTheirNodeAndADeclarationCanBeTakenBack) {
    Tree tree;
    tree.declare("d/f", {0, 0, 0100644});
    tree.declare("d", {5, 5, 040700});
    const auto d = tree.lookup("d");
    const auto f = tree.lookup("d/f");
    tree.setExtendedAttributes(f, {{"user.a", "1"}});
    tree.setExtendedAttributes(d, {{"user.b", std::string("\0\1", 2)}});
    ASSERT_TRUE(tree.extendedAttributes(d));
    EXPECT_EQ(tree.extendedAttributes(d)->front().value, std::string("\0\1", 2));

    tree.undeclare(d);
    EXPECT_FALSE(tree.declaration(d));
    EXPECT_TRUE(tree.isDirectory(d));
    EXPECT_TRUE(tree.find("d/f"));
    tree.setExtendedAttributes(d, {});
    EXPECT_FALSE(tree.extendedAttributes(d));

    tree.remove(d);
    EXPECT_FALSE(tree.extendedAttributes(f));
    EXPECT_EQ(tree.lookup("d/f"), Tree::none);
}

// Paths of 255-byte names made and removed again and again, 40 MB of names in all: the living
// ones read back whole, and the numbers and memory the removed ones held serve the next. What the
// tree holds stays within a few times what its living nodes' names take.
TEST(ExtFilesystemEntryTreeTests, RemovedNodesMemoryServesLaterOnes) {
    const auto before = arrayBytes.load();
    Tree tree;
    std::map<std::string, std::uint32_t> living;
    std::mt19937 random(20261215);
    const auto name = [&] { return std::string(255, static_cast<char>('a' + random() % 4)); };
    Tree::Node highest = 0;
    std::size_t made = 0;
    std::size_t peak = 0;
    std::int64_t mostHeld = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string path = name();
        for (auto depth = random() % 8; depth > 0; --depth) path += "/" + name();
        const auto mode = 0100000u | static_cast<std::uint32_t>(random() % 0777);
        if (tree.lookup(path) == Tree::none) {
            const auto before = tree.size();
            tree.declare(path, {0, 0, mode});
            made += tree.size() - before;
            peak = std::max(peak, tree.size());
            highest = std::max(highest, tree.lookup(path));
            living[path] = mode;
        }
        if (random() % 2 == 0) {
            // Whatever lies below the top name goes with it.
            const auto top = path.substr(0, path.find('/'));
            tree.remove(tree.lookup(top));
            std::erase_if(living, [&](const auto& entry) { return entry.first.starts_with(top); });
        }
        mostHeld = std::max(mostHeld, arrayBytes.load() - before);
        if (round % 5000 == 4999) {
            ASSERT_EQ(declared(tree), living) << "round " << round;
        }
    }
    EXPECT_GT(made, 10 * peak);
    EXPECT_LT(highest, peak);
    EXPECT_EQ(declared(tree), living);
    // The names of the most nodes ever living at once, twice over, while removed ones are packed
    // away; a few blocks of names beside them, and a record for each node number given.
    const std::int64_t names = 255 * static_cast<std::int64_t>(peak);
    EXPECT_LT(mostHeld, 3 * names + 4 * (1 << 20) + 128 * static_cast<std::int64_t>(peak + 8192))
        << made * 255 << " bytes of names made";
}

// Names move to fresh blocks once the removed ones outweigh the living: an allocation that fails
// while they move leaves every name where it was, and the tree goes on.
TEST(ExtFilesystemEntryTreeTests, AnAllocationFailingWhileNamesArePackedLosesNone) {
    Tree tree;
    const auto nameOf = [](int index) {
        const auto number = std::to_string(index);
        return number + std::string(255 - number.size(), 'n');
    };
    // About 6 MiB of names, then three in four removed: about 1.5 MiB live on.
    constexpr int count = 24000;
    std::vector<Tree::Node> nodes;
    for (int index = 0; index < count; ++index) nodes.push_back(tree.addChild(Tree::root, nameOf(index)));
    for (int index = 0; index < count; ++index) {
        if (index % 4 != 0) tree.remove(nodes[index]);
    }
    // The first fresh block is had, the second fails.
    failingArrayAllocation = 2;
    int added = count;
    bool failed = false;
    for (; added < 2 * count && !failed; ++added) {
        try {
            tree.addChild(Tree::root, nameOf(added));
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }
    failingArrayAllocation = 0;
    ASSERT_TRUE(failed);
    for (int index = 0; index < count; index += 4) ASSERT_EQ(tree.name(nodes[index]), nameOf(index));
    for (int index = count; index < added - 1; ++index)
        ASSERT_EQ(tree.path(tree.child(Tree::root, nameOf(index))), nameOf(index));
    const auto after = tree.addChild(Tree::root, nameOf(added));
    EXPECT_EQ(tree.name(after), nameOf(added));
    for (int index = 0; index < count; index += 4) ASSERT_EQ(tree.name(nodes[index]), nameOf(index));
}

}  // namespace
}  // namespace nz
