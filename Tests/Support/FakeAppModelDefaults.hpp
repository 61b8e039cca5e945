#pragma once

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "App/AppModel.hpp"

namespace nz::test {

// Model defaults that reach nothing of the system: no bundle, no factories. The GitHub host is
// a refused loopback port, so a device flow fails at once and the model asks for a typed token.
inline AppModel::Defaults fakeAppModelDefaults() {
    AppModel::Defaults defaults{Bundle("/nonexistent-bundle", nlohmann::json::object()), AppSettings{}, nullptr,
                                nullptr, nullptr, nullptr, nullptr};
    defaults.settings.gitHubWebHost = "127.0.0.1:1";
    defaults.commercialRuntime = [](const Bundle&, const URL&) -> std::shared_ptr<CommercialRuntimePreparing> {
        throw std::logic_error("no preparer expected");
    };
    defaults.updateChecker = [](const Bundle&) -> std::shared_ptr<ManualUpdateChecking> {
        throw std::logic_error("no update checker expected");
    };
    defaults.managedRuntimeProvider = []() -> std::shared_ptr<RuntimeProvider> {
        throw std::logic_error("no managed provider expected");
    };
    defaults.resolvedContainerCLI = [] { return URL::fileURL("/usr/local/bin/container"); };
    defaults.deviceFlowWait = [](double) { return std::chrono::steady_clock::duration(std::chrono::milliseconds(1)); };
    return defaults;
}

}  // namespace nz::test
