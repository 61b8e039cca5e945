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
    // A link named like ours, to a folder that is not ours to remove.
    const auto elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep") << "kept";
    fs::create_directory_symlink(elsewhere, parent / "nuvra-ziro-rules-LiNk00");
    // Names that are not ours, and a file named like ours.
    const std::vector<fs::path> others{parent / "nuvra-ziro-rules-", parent / "nuvra-ziro-rules-abc",
                                       parent / "nuvra-ziro-rules-abcdefg", parent / "nuvra-ziro-rules-ab.d_f",
                                       parent / "other-a1B2c3"};
    for (const auto& other : others) fs::create_directories(other);
    std::ofstream(parent / "nuvra-ziro-rules-FiLe00") << "a file";
    // A folder of another user's (only root can make one).
    const auto foreign = parent / "nuvra-ziro-rules-0ther0";
    fs::create_directories(foreign);
    const bool canChown = ::getuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

    ContentRuleFolder::removeStale(parent);

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live->path() / "compiling"));
    EXPECT_TRUE(fs::is_symlink(parent / "nuvra-ziro-rules-LiNk00"));
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    for (const auto& other : others) EXPECT_TRUE(fs::exists(other)) << other;
    EXPECT_TRUE(fs::is_regular_file(parent / "nuvra-ziro-rules-FiLe00"));
    if (canChown) {
        EXPECT_TRUE(fs::exists(foreign));
    }

    // Once its compilation has ended the folder is gone; a parent that does not exist is fine.
    const fs::path livePath = live->path();
    live.reset();
    EXPECT_FALSE(fs::exists(livePath));
    ContentRuleFolder::removeStale(root / "missing");
}

}  // namespace
