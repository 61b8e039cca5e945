/*
 * Checks picked folders on the local file system. validatedWorkspaceURL resolves a file URL to its
 * real path and accepts only a readable directory other than the root. isRepositoryRoot looks for
 * a ".git" directory, or a ".git" file whose "gitdir:" line names one, that holds a readable HEAD.
 * Both go through normalisedPath, so dot segments and symbolic links are resolved before any test
 * is made.
 */
#include "Onboarding/GitWorkspaceValidator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "Onboarding/CommercialOnboardingError.hpp"
#include "Support/SecureFile.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

// Standardises the file URL's path, then resolves its links. Nothing for a path that is not
// absolute (it would otherwise depend on the current directory) or cannot be resolved.
std::optional<std::string> normalisedPath(const URL& url) {
    const auto standardized = url.standardized().path();
    if (standardized.empty() || standardized.front() != '/') return std::nullopt;
    // With a null buffer, realpath allocates the result; the unique_ptr releases it with
    // std::free. realpath also fails for a path that does not exist, so a missing folder yields
    // nothing here.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(standardized.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

URL FileSystemGitWorkspaceValidator::validatedWorkspaceURL(const URL& url) const {
    if (!url.isFileURL()) throw CommercialOnboardingError::workspaceMustBeExistingDirectory();
    const auto path = normalisedPath(url);
    // The "/" test runs on the resolved path, so "/tmp/.." or a link that points at the root is
    // refused as well.
    if (!path || !isDirectory(*path) || ::access(path->c_str(), R_OK) != 0 || *path == "/") {
        throw CommercialOnboardingError::workspaceMustBeExistingDirectory();
    }
    // The returned URL carries the resolved path, not the one the caller gave.
    return URL::fileURL(*path, true);
}

bool FileSystemGitWorkspaceValidator::isRepositoryRoot(const URL& url) const {
    if (!url.isFileURL()) return false;
    const auto root = normalisedPath(url);
    if (!root) return false;
    const auto rootURL = URL::fileURL(*root, true);
    const auto dotGitURL = rootURL.appendingPathComponent(".git");
    const auto dotGit = dotGitURL.path();
    struct stat info {};
    if (::stat(dotGit.c_str(), &info) != 0) return false;

    std::optional<std::string> gitDirectory;
    // stat follows links, so a ".git" link to a directory counts as a directory here.
    if (S_ISDIR(info.st_mode)) {
        gitDirectory = dotGit;
    } else if (const auto linked = resolvedWorktreeGitDirectory(dotGitURL, rootURL)) {
        gitDirectory = linked->path();
    }
    if (!gitDirectory || !isDirectory(*gitDirectory)) return false;
    return ::access((*gitDirectory + "/HEAD").c_str(), R_OK) == 0;
}

std::optional<URL> FileSystemGitWorkspaceValidator::resolvedWorktreeGitDirectory(const URL& dotGitURL,
                                                                                 const URL& workspaceURL) {
    // At most 4096 bytes are read. Any status but ok, or contents that are not valid UTF-8, yields
    // nothing.
    const auto read = readFileNoFollow(dotGitURL.path(), 4096);
    if (read.status != SecureFileRead::Status::ok || !isValidUTF8(read.contents)) return std::nullopt;
    std::optional<std::string> firstLine;
    for (const auto& line : splitLines(read.contents)) {
        if (!line.empty()) {
            firstLine = line;
            break;
        }
    }
    // The text is lowercased before rfind at position 0, so the prefix test ignores case. For
    // example, "GitDir: x" passes.
    if (!firstLine || lowercasedASCII(*firstLine).rfind("gitdir:", 0) != 0) return std::nullopt;
    // Seven is the length of "gitdir:". For example, "gitdir: ../main/.git/worktrees/w" leaves
    // "../main/.git/worktrees/w" once it is trimmed.
    const auto gitPath = trimmingWhitespaceAndNewlines(std::string_view(*firstLine).substr(7));
    if (gitPath.empty()) return std::nullopt;
    const auto gitURL =
        gitPath.front() == '/' ? URL::fileURL(gitPath, true) : workspaceURL.appendingPathComponent(gitPath, true);
    // Resolving here requires the target to exist, and it removes ".." segments and links.
    const auto resolved = normalisedPath(gitURL);
    if (!resolved) return std::nullopt;
    return URL::fileURL(*resolved, true);
}

}  // namespace nz
