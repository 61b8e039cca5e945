/*
 * Checks the fixed values of the runtime configuration and how it finds the container CLI.
 * Discovery takes an executable check and a list of paths. The ordering test passes a set of fake
 * paths, while the last test uses the real file check on files made in a temporary directory.
 */
#include "Runtime/Container/AppleContainerRuntimeConfiguration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "TemporaryDirectory.hpp"

using nz::AppleContainerRuntimeConfiguration;
using nz::URL;

TEST(AppleContainerRuntimeConfigurationTests, ConstantsOfTheRoad) {
    EXPECT_EQ(AppleContainerRuntimeConfiguration::containerPort, 4999);
    EXPECT_EQ(AppleContainerRuntimeConfiguration::previewContainerPort, 5000);
    // The minimum version is compared through its text form.
    EXPECT_EQ(AppleContainerRuntimeConfiguration::minimumSupportedVersion.text(), "1.2.0");
    EXPECT_EQ(
        AppleContainerRuntimeConfiguration::defaultSearchPaths(),
        (std::vector<std::string>{"/usr/local/bin/container", "/opt/homebrew/bin/container", "/usr/bin/container"}));
}

TEST(AppleContainerRuntimeConfigurationTests, DiscoveryTakesTheFirstExecutableInOrder) {
    const std::vector<std::string> paths{"/a/container", "/b/container", "/c/container"};
    std::set<std::string> executables{"/b/container", "/c/container"};
    // The check captures the set by reference, so clearing it below changes the answer without
    // rebuilding the lambda.
    auto check = [&](const std::string& path) { return executables.count(path) > 0; };

    // /a is skipped because it is not in the set, and /b is the first that passes, ahead of /c.
    EXPECT_EQ(AppleContainerRuntimeConfiguration::discoverContainerCLI(check, paths), URL::fileURL("/b/container"));
    EXPECT_EQ(AppleContainerRuntimeConfiguration::resolvedContainerCLI(check, paths), URL::fileURL("/b/container"));

    executables.clear();
    EXPECT_EQ(AppleContainerRuntimeConfiguration::discoverContainerCLI(check, paths), std::nullopt);
    // With nothing executable, discovery gives nothing but the resolved path falls back to the
    // first given path. With an empty list it falls back to the first default path,
    // /usr/local/bin/container.
    EXPECT_EQ(AppleContainerRuntimeConfiguration::resolvedContainerCLI(check, paths), URL::fileURL("/a/container"));
    EXPECT_EQ(AppleContainerRuntimeConfiguration::resolvedContainerCLI(check, {}),
              URL::fileURL("/usr/local/bin/container"));
}

TEST(AppleContainerRuntimeConfigurationTests, ExecutableFileCheckOnRealFiles) {
    namespace fs = std::filesystem;
    nz::test::TemporaryDirectory directory;
    const auto plain = directory / "plain";
    const auto executable = directory / "executable";
    std::ofstream(plain) << "x";
    std::ofstream(executable) << "#!/bin/sh\n";
    // Permissions are set explicitly so the result does not depend on the umask: plain has no
    // execute bit, and executable has all owner bits.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(executable, fs::perms::owner_all);
    fs::create_directory(directory / "folder");
    fs::create_symlink(executable, directory / "link");

    EXPECT_FALSE(AppleContainerRuntimeConfiguration::isExecutableFile(plain.string()));
    EXPECT_TRUE(AppleContainerRuntimeConfiguration::isExecutableFile(executable.string()));
    // A symlink to the executable counts, so the check follows links. A directory is rejected even
    // though it can be searched.
    EXPECT_TRUE(AppleContainerRuntimeConfiguration::isExecutableFile((directory / "link").string()));
    EXPECT_FALSE(AppleContainerRuntimeConfiguration::isExecutableFile((directory / "folder").string()));
    EXPECT_FALSE(AppleContainerRuntimeConfiguration::isExecutableFile((directory / "missing").string()));

    // Discovery passes over the missing path, the plain file and the folder in turn and returns
    // the fourth entry.
    EXPECT_EQ(
        AppleContainerRuntimeConfiguration::discoverContainerCLI(
            AppleContainerRuntimeConfiguration::isExecutableFile,
            {(directory / "missing").string(), plain.string(), (directory / "folder").string(), executable.string()}),
        URL::fileURL(executable.string()));
}
