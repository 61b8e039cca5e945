#pragma once

#include <optional>

#include "Support/URL.hpp"

namespace nz {

// Decides whether a picked folder can serve as the workspace.
class CommercialWorkspaceValidating {
public:
    virtual ~CommercialWorkspaceValidating() = default;
    // The folder, standardised and with its symbolic links resolved; throws
    // CommercialOnboardingError::workspaceMustBeExistingDirectory when it cannot serve.
    virtual URL validatedWorkspaceURL(const URL& url) const = 0;
};

// The check on the local file system: an absolute file URL naming an existing directory that
// the process can read, other than "/" (after "." and ".." are removed and links resolved).
// Whether it holds a Git repository is not examined. Nothing on disk is changed.
class FileSystemGitWorkspaceValidator final : public CommercialWorkspaceValidating {
public:
    URL validatedWorkspaceURL(const URL& url) const override;

    // Whether the folder is the root of a Git repository or worktree: ".git" is a directory, or
    // a "gitdir:" file of at most 4096 bytes naming one, and that directory's "HEAD" is
    // readable. Never throws. (The workspace check above does not apply it.)
    bool isRepositoryRoot(const URL& url) const;

private:
    static std::optional<URL> resolvedWorktreeGitDirectory(const URL& dotGitURL, const URL& workspaceURL);
};

}  // namespace nz
