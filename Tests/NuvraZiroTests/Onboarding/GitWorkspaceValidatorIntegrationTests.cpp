/*
 * Runs FileSystemGitWorkspaceValidator against real folders, files and symbolic links under a
 * temporary directory. validatedWorkspaceURL either returns a normalized directory file URL or
 * throws the workspaceMustBeExistingDirectory error. isRepositoryRoot accepts a folder whose .git
 * is a directory with a HEAD file, or a regular file whose gitdir line points to such a directory.
 * base is canonical so that expected paths match the resolved paths the validator returns.
 */
#include "Onboarding/GitWorkspaceValidator.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Onboarding/CommercialOnboardingError.hpp"
#include "TemporaryDirectory.hpp"

using namespace nz;
namespace fs = std::filesystem;

namespace {

class WorkspaceValidatorTests : public ::testing::Test {
protected:
    nz::test::TemporaryDirectory temporary{"nz-workspace"};
    // Canonicalized once so that a temporary path reached through a link still compares equal to
    // resolved results.
    fs::path base = fs::canonical(temporary.path());
    FileSystemGitWorkspaceValidator validator;

    static URL directoryURL(const fs::path& path) { return URL::fileURL(path.string(), true); }
    // Any CommercialOnboardingError must be exactly the existing-directory error. Any other
    // exception escapes and fails the test.
    bool accepts(const URL& url) const {
        try {
            validator.validatedWorkspaceURL(url);
            return true;
        } catch (const CommercialOnboardingError& error) {
            EXPECT_EQ(error, CommercialOnboardingError::workspaceMustBeExistingDirectory());
            return false;
        }
    }
    // Binary mode keeps "\r\n" and the exact byte counts the .git-file rows depend on.
    static void writeFile(const fs::path& path, const std::string& contents) {
        std::ofstream(path, std::ios::binary) << contents;
    }
};

}  // namespace

TEST_F(WorkspaceValidatorTests, AReadableDirectoryIsReturnedAsADirectoryURL) {
    const auto folder = base / "repos with space";
    fs::create_directories(folder);  // no .git needed
    const auto validated = validator.validatedWorkspaceURL(directoryURL(folder));
    EXPECT_EQ(validated, directoryURL(folder));
    // path() gives the plain file system path, with its spaces as they are.
    EXPECT_EQ(validated.path(), folder.string());
    EXPECT_TRUE(validated.hasDirectoryPath());
    // The same folder named without the trailing slash.
    EXPECT_EQ(validator.validatedWorkspaceURL(URL::fileURL(folder.string())), directoryURL(folder));
}

TEST_F(WorkspaceValidatorTests, UnusableFoldersAreRefused) {
    fs::create_directories(base / "dir");
    writeFile(base / "file.txt", "x");
    fs::create_symlink("/", base / "to-root");
    fs::create_symlink(base / "missing", base / "dangling");
    // Each entry is refused for its own reason: a non-file scheme, a relative file URL, the root
    // reached directly, through enough ".." to climb to it, or through a link, a regular file with
    // or without a trailing slash, a missing path, and a dangling link.
    const std::vector<URL> refused{
        *URL::parse("https://example.com/repos/"),
        *URL::parse("file:relative/repos"),
        *URL::parse("file:///"),
        directoryURL(base / ".." / ".." / ".." / ".." / ".." / ".." / ".." / ".."),
        directoryURL(base / "to-root"),
        URL::fileURL((base / "file.txt").string()),
        directoryURL(base / "file.txt"),
        directoryURL(base / "nothing-here"),
        directoryURL(base / "dangling"),
    };
    for (const auto& url : refused) {
        EXPECT_FALSE(accepts(url)) << url.absoluteString();
    }
}

TEST_F(WorkspaceValidatorTests, DotSegmentsAreRemovedBeforeLinksAreResolved) {
    fs::create_directories(base / "a" / "b");
    fs::create_directories(base / "target" / "deep");
    fs::create_symlink(base / "target" / "deep", base / "link");
    writeFile(base / "file.txt", "x");
    struct Row {
        fs::path given;
        fs::path expected;
    };
    const std::vector<Row> rows{
        {base / "a" / "." / "b" / ".." / "b", base / "a" / "b"},
        {base / "a" / "b" / ".." / ".." / "a", base / "a"},
        {base / "link", base / "target" / "deep"},  // the link's target, not the link
        {base / "link" / ".." / "a", base / "a"},   // ".." of the link, not of its target
        {base / "link" / ".", base / "target" / "deep"},
        {base / "file.txt" / ".." / "a", base / "a"},  // never looked up through the file
    };
    for (const auto& row : rows) {
        EXPECT_EQ(validator.validatedWorkspaceURL(directoryURL(row.given)).path(), row.expected.string()) << row.given;
    }
}

// Read permission as an ordinary user sees it (root reads everything).
TEST_F(WorkspaceValidatorTests, AnUnreadableDirectoryIsRefused) {
    const auto unreadable = base / "unreadable";
    const auto readable = base / "readable";
    fs::create_directories(unreadable);
    fs::create_directories(readable);
    ASSERT_EQ(::chmod(unreadable.c_str(), 0300), 0);  // enter and write, but not list

    // Requires both outcomes together, so a validator that refused everything could not pass.
    const auto check = [&] { return !accepts(directoryURL(unreadable)) && accepts(directoryURL(readable)); };
    if (::geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }

    // As root: check in a child that runs as "nobody" and owns the two folders.
    constexpr uid_t nobody = 65534;
    // 0711 lets the unprivileged child pass through base without listing it.
    ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
    // Owned by the child's user, so the 0300 owner bits are what decide access.
    ASSERT_EQ(::chown(unreadable.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(readable.c_str(), nobody, nobody), 0);
    // Checks every ancestor up to the root with access(X_OK), and skips the test if any of them
    // cannot be searched.
    for (auto parent = base.parent_path(); parent != parent.root_path(); parent = parent.parent_path()) {
        if (::access(parent.c_str(), X_OK) != 0) GTEST_SKIP() << "cannot make " << parent << " searchable";
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Supplementary groups and the group ID must be dropped before the user ID. Once the user
        // ID is dropped, the process may no longer change them. _exit leaves the child without
        // running the parent's exit handlers or test teardown.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(77);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 is the child's own marker for a failed switch of user, reported as a skip and not as a
    // failure.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this process may not switch to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unreadable folder was accepted or the readable one refused";
}

TEST_F(WorkspaceValidatorTests, RepositoryRoots) {
    const auto repository = base / "repository";
    fs::create_directories(repository / ".git");
    writeFile(repository / ".git" / "HEAD", "ref: refs/heads/main\n");
    EXPECT_TRUE(validator.isRepositoryRoot(directoryURL(repository)));
    EXPECT_TRUE(validator.isRepositoryRoot(directoryURL(repository / ".")));

    const auto plain = base / "plain";
    fs::create_directories(plain);
    EXPECT_FALSE(validator.isRepositoryRoot(directoryURL(plain)));
    fs::create_directories(plain / ".git");
    // A .git folder alone is not enough, because a HEAD file is required.
    EXPECT_FALSE(validator.isRepositoryRoot(directoryURL(plain))) << "no HEAD";

    const auto worktreeGitDirectory = repository / ".git" / "worktrees" / "feature";
    fs::create_directories(worktreeGitDirectory);
    writeFile(worktreeGitDirectory / "HEAD", "0123\n");
    struct Row {
        std::string dotGit;
        bool expected;
    };
    // The "gitdir:" key matches without regard to case. Leading blank lines, spaces around the
    // value, "\r\n" and any later lines are tolerated. A relative target is resolved from the
    // worktree folder. A missing target, an empty value or a different key is refused. The last
    // row is 4095 bytes in all and is still read.
    const std::vector<Row> rows{
        {"gitdir: " + worktreeGitDirectory.string() + "\n", true},
        {"\r\n\nGITDIR:   ../repository/.git/worktrees/feature  \r\nmore\n", true},
        {"gitdir:../repository/.git/worktrees/feature", true},
        {"gitdir: ../repository/.git/worktrees/missing\n", false},
        {"gitdir:   \n", false},
        {"git-dir: ../repository/.git/worktrees/feature\n", false},
        {"gitdir: ../repository/.git/worktrees/feature" + std::string(4096, ' '), false},  // over 4096 bytes
        {"gitdir: ../repository/.git/worktrees/feature\n" + std::string(4096 - 46, ' '), true},
    };
    const auto worktree = base / "worktree";
    fs::create_directories(worktree);
    for (const auto& row : rows) {
        writeFile(worktree / ".git", row.dotGit);
        EXPECT_EQ(validator.isRepositoryRoot(directoryURL(worktree)), row.expected) << row.dotGit.substr(0, 80);
    }

    fs::remove(worktree / ".git");
    writeFile(base / "dotgit-elsewhere", "gitdir: " + worktreeGitDirectory.string() + "\n");
    // The same contents reached through a symbolic link are refused, so a .git file counts only
    // when it is a regular file in place.
    fs::create_symlink(base / "dotgit-elsewhere", worktree / ".git");
    EXPECT_FALSE(validator.isRepositoryRoot(directoryURL(worktree))) << "a linked .git file is not read";
    EXPECT_FALSE(validator.isRepositoryRoot(*URL::parse("https://example.com/repository/")));
}
