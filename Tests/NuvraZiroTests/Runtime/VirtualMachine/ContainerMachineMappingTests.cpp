#include <gtest/gtest.h>

#include "Runtime/VirtualMachine/ContainerMachineMapping.hpp"

namespace {

std::vector<std::string> destinations(const nz::AgentContainer& container) {
    std::vector<std::string> result;
    for (const auto& mount : container.mounts) result.push_back(mount.destination);
    return result;
}

nz::ContainerConfiguration configuration(std::vector<nz::ContainerConfiguration::Mount> own) {
    nz::ContainerConfiguration configuration;
    configuration.bootLog = "/var/empty/boot.log";
    configuration.process.capabilities = {};
    configuration.mounts.insert(configuration.mounts.end(), own.begin(), own.end());
    return configuration;
}

// A share inside the container's /tmp (a workspace in the host's temporary directory) must not
// vanish behind the in-memory /tmp that the configuration lists after it.
TEST(ContainerMachineMappingTests, MountsOuterDestinationsBeforeTheMountsInsideThem) {
    const auto mapping = nz::ContainerMachineMapping::make(
        configuration({{"virtiofs", "/tmp/probe/workspace", "/tmp/probe/workspace", {}},
                       {"virtiofs", "/srv/state", "/runtime/state", {}},
                       {"tmpfs", "tmpfs", "/tmp", {"nosuid", "nodev"}},
                       {"tmpfs", "tmpfs", "/runtime/home", {"nosuid", "nodev"}}}),
        {"/k", "/i", "/r", 4000, "/s", "/p"});
    EXPECT_EQ(destinations(mapping.container),
              (std::vector<std::string>{"/proc", "/sys", "/dev", "/tmp", "/dev/shm", "/runtime/state", "/runtime/home",
                                        "/tmp/probe/workspace"}));
    // The shares keep their tags in the configuration's order; the guest gets no terminals.
    ASSERT_EQ(mapping.machine.shares.size(), 2u);
    EXPECT_EQ(mapping.machine.shares[0].tag, "share0");
    EXPECT_EQ(mapping.machine.shares[0].hostDirectory, "/tmp/probe/workspace");
    EXPECT_EQ(mapping.container.mounts.back().source, "share0");
    EXPECT_EQ(mapping.machine.pidFile, "/p");
}

}  // namespace
