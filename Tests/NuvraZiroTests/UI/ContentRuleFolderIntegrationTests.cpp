#include "UI/ContentRuleFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "TemporaryDirectory.hpp"

namespace {

using nz::ContentRuleFolder;
using nz::test::TemporaryDirectory;
namespace fs = std::filesystem;

TEST(ContentRuleFolderIntegrationTests, MakesOwnerOnlyFoldersInAnOwnerOnlyParentAndRemovesThemWithItself) {
    TemporaryDirectory root;
    const auto parent = root / "caches" / "Web";
    std::optional<fs::path> made;
    {
        auto folder = ContentRuleFolder::make(parent);
        ASSERT_TRUE(folder);
        made = folder->path();
        EXPECT_EQ(made->parent_path(), parent);
        EXPECT_TRUE(made->filename().string().starts_with(ContentRuleFolder::namePrefix));
        EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(parent).permissions() & fs::perms::all, fs::perms::owner_all);
        std::ofstream(*made / "compiled") << "rule";
    }
    EXPECT_FALSE(fs::exists(*made));
    EXPECT_TRUE(fs::exists(parent));

    // No parent, or one that cannot be a folder: nothing.
    std::ofstream(root / "file") << "not a folder";
    EXPECT_FALSE(ContentRuleFolder::make(root / "file" / "Web"));
    EXPECT_FALSE(ContentRuleFolder::make(fs::path()));
}

// Which leftovers count as stale (links, other names, other users') is LockedScratchDirectory's;
// here, that the sweep looks for this folder's own prefix.
TEST(ContentRuleFolderIntegrationTests, RemovesOnlyItsOwnFoldersThatNoRunningCompilationHolds) {
    TemporaryDirectory root;
    const auto parent = root / "rules";
    auto live = ContentRuleFolder::make(parent);
    ASSERT_TRUE(live);
    std::ofstream(live->path() / "compiling") << "rule";

    // What a killed start leaves behind: a folder of ours with its compilation's files.
    const auto stale = parent / "nuvra-ziro-rules-a1B2c3";
    fs::create_directories(stale / "inner");
    std::ofstream(stale / "inner" / "ContentRuleList-main-frame-preview") << "rule";
    // Another user of the same kind of folder in the same parent.
    const auto machines = parent / "nuvra-vm-a1B2c3";
    fs::create_directories(machines);

    ContentRuleFolder::removeStale(parent);

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live->path() / "compiling"));
    EXPECT_TRUE(fs::exists(machines));

    // Once its compilation has ended the folder is gone; a parent that does not exist is fine.
    const fs::path livePath = live->path();
    live.reset();
    EXPECT_FALSE(fs::exists(livePath));
    ContentRuleFolder::removeStale(root / "missing");
    ContentRuleFolder::removeStale(fs::path());
}

}  // namespace
