#pragma once

#include <string>

#include "Runtime/Container/AppleContainerRuntimeConfiguration.hpp"
#include "Support/URL.hpp"

namespace nz::test {

// 64 lower-case hexadecimal digits, a digest that passes the pin check.
inline const std::string sampleDigestHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A configuration that passes every rule, with the limits the runtime controller uses. The
// directories need not exist; tests that start anything point them at a private directory.
inline AppleContainerRuntimeConfiguration validContainerConfiguration(const std::string& root = "/home/user") {
    AppleContainerRuntimeConfiguration configuration;
    configuration.containerCLIURL = URL::fileURL("/usr/local/bin/container");
    configuration.image = "nuvra-code-runtime:install-test@sha256:" + sampleDigestHex;
    configuration.workspaceDirectory = URL::fileURL(root + "/Workspace", true);
    configuration.stateDirectory = URL::fileURL(root + "/Support/Runtime/State", true);
    configuration.codexHomeDirectory = URL::fileURL(root + "/Support/Runtime/CodexHome", true);
    configuration.workDirectory = URL::fileURL(root + "/Support/Runtime/Work", true);
    configuration.environment = {};
    configuration.deliveryMode = CommercialDeliveryMode::pullRequest;
    configuration.updatesLocalMain = false;
    configuration.startupTimeout = 60;
    configuration.shutdownTimeout = 10;
    configuration.healthPollInterval = 0.25;
    configuration.exitCheckInterval = 2;
    configuration.cpuCount = 4;
    configuration.memoryLimitGigabytes = 8;
    configuration.openFileSoftLimit = 4096;
    configuration.openFileHardLimit = 8192;
    return configuration;
}

}  // namespace nz::test
