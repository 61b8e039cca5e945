/*
 * Checks that ScriptedFileManager answers exactly as FileManager::system() does. One list of steps
 * is run against a real temporary directory and against a scripted tree at "/scripted", and the
 * two lists of answer strings must be equal. Steps report results as text, including the returned
 * error numbers. Two more tests use the real file manager alone: removeFile deletes links without
 * following them, and createDirectoryWithMode ignores the process umask.
 */
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/FileManager.hpp"
#include "ScriptedFileManager.hpp"
#include "TemporaryDirectory.hpp"

namespace nz {
namespace {

using test::ScriptedFileManager;
using test::TemporaryDirectory;

// One step on a file manager and what it answers, written down so that two file systems can be
// compared answer by answer.
using Step = std::function<std::string(const FileManager&, const std::string& root)>;

// Runs the steps in order against one file manager. Later answers depend on what earlier steps
// changed.
std::vector<std::string> answers(const FileManager& fileManager, const std::string& root,
                                 const std::vector<Step>& steps) {
    std::vector<std::string> result;
    for (const auto& step : steps) result.push_back(step(fileManager, root));
    return result;
}

Step exists(const std::string& name) {
    return [name](const FileManager& files, const std::string& root) {
        return name + (files.fileExists(root + "/" + name) ? " exists" : " missing");
    };
}

Step executable(const std::string& name) {
    return [name](const FileManager& files, const std::string& root) {
        const auto path = root + "/" + name;
        // Reports two checks side by side, so a difference in either one shows up in the compared
        // string.
        return name + (files.isExecutableFile(path) ? " executable file" : " not an executable file") +
               (files.hasExecutePermission(path) ? ", may be executed" : ", may not be executed");
    };
}

Step move(const std::string& from, const std::string& to) {
    return [from, to](const FileManager& files, const std::string& root) {
        // Includes the returned code itself, so both systems must agree on the exact errno and not
        // just on failure.
        return from + " -> " + to + ": " +
               std::to_string(files.moveItemWithoutReplacing(root + "/" + from, root + "/" + to));
    };
}

Step removeFile(const std::string& name) {
    return [name](const FileManager& files, const std::string& root) {
        return "remove file " + name + ": " + std::to_string(files.removeFile(root + "/" + name));
    };
}

// The answer is only the label. Differences caused by the action show up in later steps, and an
// exception from the action fails the test.
Step act(const std::string& what, std::function<void(const FileManager&, const std::string&)> action) {
    return [what, action](const FileManager& files, const std::string& root) {
        action(files, root);
        return what;
    };
}

// The scripted file system answers as the real one does for every operation of the seam.
TEST(FileManagerIntegrationTests, TheScriptedFileSystemAnswersAsTheRealOne) {
    // Covers nested creation, moving onto a missing source and onto an existing folder, removing a
    // tree, removing a missing path without throwing, and removing a file twice and a folder.
    const std::vector<Step> steps{
        // clang-format off
        exists("a"),
        act("create a/b/c with a mode",
            [](const FileManager& files, const std::string& root) { files.createDirectoryWithMode(root + "/a/b/c", 0700); }),
        exists("a"), exists("a/b"), exists("a/b/c"), executable("a/b"),
        act("create d", [](const FileManager& files, const std::string& root) { files.createDirectory(root + "/d"); }),
        executable("tool"), executable("data"),
        move("a", "moved"), exists("a"), exists("moved/b/c"),
        move("a", "elsewhere"),
        move("moved", "d"), exists("moved"),
        act("remove moved", [](const FileManager& files, const std::string& root) { files.removeItem(root + "/moved"); }),
        exists("moved"), exists("moved/b/c"), exists("d"),
        act("remove what is not there",
            [](const FileManager& files, const std::string& root) { files.removeItem(root + "/nothing"); }),
        removeFile("data"), exists("data"), removeFile("data"), removeFile("d"), exists("d"),
        // clang-format on
    };

    TemporaryDirectory directory("nz-file-manager");
    const auto root = directory.path().string();
    std::ofstream(directory / "tool") << "#!/bin/sh\n";
    ::chmod((directory / "tool").c_str(), 0700);
    std::ofstream(directory / "data") << "data";
    const auto real = answers(FileManager::system(), root, steps);

    ScriptedFileManager scripted;
    scripted.fileManager().createDirectory("/scripted");
    scripted.addFile("/scripted/tool", true);
    scripted.addFile("/scripted/data", false);
    EXPECT_EQ(answers(scripted.fileManager(), "/scripted", steps), real);
    // These checks pin the real answers to specific errnos, so the equality above cannot pass with
    // both systems agreeing on some other value.
    EXPECT_NE(std::ranges::find(real, "a -> elsewhere: " + std::to_string(ENOENT)), real.end());
    EXPECT_NE(std::ranges::find(real, "moved -> d: " + std::to_string(EEXIST)), real.end());
    EXPECT_NE(std::ranges::find(real, "remove file d: " + std::to_string(EISDIR)), real.end());
}

// Removing a file takes a link away, never what it points to.
TEST(FileManagerIntegrationTests, RemovingAFileNeverFollowsALink) {
    TemporaryDirectory directory("nz-file-manager");
    std::filesystem::create_directory(directory / "target-directory");
    std::ofstream(directory / "target-directory" / "kept") << "kept";
    std::ofstream(directory / "target-file") << "kept";
    // The link is created again on each pass, and create_symlink throws if it already exists. Each
    // pass therefore also shows that the previous removal took the link away. The "missing" pass
    // covers a dangling link.
    for (const auto* target : {"target-directory", "target-file", "missing"}) {
        SCOPED_TRACE(target);
        const auto link = directory / "link";
        std::filesystem::create_symlink(directory / target, link);
        EXPECT_EQ(FileManager::system().removeFile(link.string()), 0);
        // symlink_status looks at the link itself rather than its target, so this sees only
        // whether the link remains.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    }
    EXPECT_TRUE(std::filesystem::exists(directory / "target-directory" / "kept"));
    EXPECT_TRUE(std::filesystem::exists(directory / "target-file"));
}

TEST(FileManagerIntegrationTests, ADirectoryCreatedWithAModeHasItWhateverTheMask) {
    TemporaryDirectory directory("nz-file-manager");
    const auto path = (directory / "private").string();
    // A 0077 mask would strip the group bits from 0750. The result can only be 0750 if the
    // requested mode is applied regardless of the mask.
    const auto previous = ::umask(0077);
    FileManager::system().createDirectoryWithMode(path, 0750);
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    EXPECT_EQ(status.st_mode & 07777, 0750u);
}

}  // namespace
}  // namespace nz
