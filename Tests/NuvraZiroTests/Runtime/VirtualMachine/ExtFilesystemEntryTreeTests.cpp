/*
 * Exercises ExtFilesystemEntryTree on a small set of nested declarations. It checks which paths
 * count as declared, how many nodes the implied parents add, and how removing a subtree and then
 * declaring its name again behave.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "Runtime/VirtualMachine/ExtFilesystemEntryTree.hpp"

namespace nz {
namespace {

using Tree = ExtFilesystemEntryTree;

// Collects each declared path with its mode, checking that path(node) agrees with the visited path
// and that no path is visited twice.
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
    // a/b is declared after its descendants have already made it an implied node, and it still
    // shows up with its own mode.
    tree.declare("a/b", {0, 0, 040700});

    EXPECT_EQ(declared(tree), (std::map<std::string, std::uint32_t>{{"", 040755},
                                                                    {"a/b", 040700},
                                                                    {"a/b/c/one", 0100644},
                                                                    {"a/b/c/two", 0100644},
                                                                    {"a/b/three", 0100644},
                                                                    {"a/b/c/deeper/six", 0100644},
                                                                    {"a/four", 0100644},
                                                                    {"five", 0100644}}));
    // The eleven nodes are the root, a, b, c, deeper and the six leaves one through six.
    EXPECT_EQ(tree.size(), 11u);   // the root, a, c and deeper undeclared
    EXPECT_FALSE(tree.find("a"));  // implied only
    EXPECT_FALSE(tree.find("a/b/c/one/more"));

    const auto b = tree.child(tree.child(Tree::root, "a"), "b");
    const auto c = tree.child(b, "c");
    ASSERT_NE(c, Tree::none);
    EXPECT_EQ(tree.path(tree.child(c, "one")), "a/b/c/one");
    // Removing b takes b, c, one, two, three, deeper and six, seven nodes in all, leaving the
    // root, a, four and five.
    tree.remove(b);
    EXPECT_FALSE(tree.contains(b));
    EXPECT_FALSE(tree.contains(c));
    EXPECT_EQ(tree.child(tree.child(Tree::root, "a"), "b"), Tree::none);
    EXPECT_EQ(declared(tree),
              (std::map<std::string, std::uint32_t>{{"", 040755}, {"a/four", 0100644}, {"five", 0100644}}));
    EXPECT_EQ(tree.size(), 4u);

    // The name again is a new node; the removed one's number is never given back.
    tree.declare("a/b", {0, 0, 0120777});
    const auto again = tree.child(tree.child(Tree::root, "a"), "b");
    EXPECT_NE(again, b);
    // Mode 0120777 is a symlink, so the new b is not a directory.
    EXPECT_FALSE(tree.isDirectory(again));
    EXPECT_FALSE(tree.contains(b));
    tree.remove(Tree::root);  // the root stays
    EXPECT_TRUE(tree.contains(Tree::root));
    // The root, a, four, five and the new b.
    EXPECT_EQ(tree.size(), 5u);
}

}  // namespace
}  // namespace nz
