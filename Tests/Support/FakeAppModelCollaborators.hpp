#pragma once

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "App/AppModel.hpp"

namespace nz::test {

// Model collaborators that reach nothing of the system: no bundle, no factories, the
// file-system workspace check. The GitHub host is a refused loopback port, so a device flow
// fails at once and the model asks for a typed token.
inline AppModel::Collaborators fakeAppModelCollaborators() {
    AppModel::Collaborators fakes{
        .bundle = Bundle("/nonexistent-bundle", nlohmann::json::object()),
        .workspaceValidator = std::make_shared<FileSystemGitWorkspaceValidator>(),
        .makeCommercialRuntime = [](const Bundle&, const URL&) -> std::shared_ptr<CommercialRuntimePreparing> {
            throw std::logic_error("no preparer expected");
        },
        .makeUpdateChecker = [](const Bundle&) -> std::shared_ptr<ManualUpdateChecking> {
            throw std::logic_error("no update checker expected");
        },
        .makeManagedRuntimeProvider = []() -> std::shared_ptr<RuntimeProvider> {
            throw std::logic_error("no managed provider expected");
        },
        .resolvedContainerCLI = [] { return URL::fileURL("/usr/local/bin/container"); },
        .deviceFlowWait = [](double) { return std::chrono::steady_clock::duration(std::chrono::milliseconds(1)); },
    };
    fakes.settings.gitHubWebHost = "127.0.0.1:1";
    return fakes;
}

// The fakes around a commercial preparer and an update checker, as build 1, version "1.0".
inline AppModel::Collaborators fakeCommercialCollaborators(std::shared_ptr<CommercialRuntimePreparing> preparer,
                                                           std::shared_ptr<ManualUpdateChecking> checker) {
    auto given = fakeAppModelCollaborators();
    given.commercialRuntime = std::move(preparer);
    given.updateChecker = std::move(checker);
    given.currentBuild = 1;
    given.currentVersion.emplace("1.0");
    return given;
}

}  // namespace nz::test
