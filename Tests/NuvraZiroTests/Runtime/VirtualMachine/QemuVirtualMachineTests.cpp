#include <gtest/gtest.h>

#include <algorithm>

#include "Runtime/VirtualMachine/QemuVirtualMachine.hpp"

namespace {

nz::VirtualMachineConfiguration configuration() {
    nz::VirtualMachineConfiguration configuration;
    configuration.kernel = "/k/vmlinux";
    configuration.cpuCount = 4;
    configuration.memoryBytes = 4ull << 30;
    configuration.disks = {{"/d/initfs.ext4", "initfs", true}, {"/d/a,b.ext4", "rootfs", true}};
    configuration.shares = {{"/home/u/work,id=x", "share0"}};
    configuration.hostForwardPort = 41234;
    configuration.bootLog = "/d/boot.log";
    configuration.agentSocket = "/d/agent.sock";
    configuration.pidFile = "/d/a,b.pid";
    return configuration;
}

// The value that follows the n-th occurrence of an option.
std::string after(const std::vector<std::string>& arguments, const std::string& option, int occurrence = 0) {
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == option && occurrence-- == 0) return arguments[index + 1];
    }
    return "";
}

TEST(QemuVirtualMachineTests, DescribesAMicrovmWithTheConfiguredDevices) {
    const nz::QemuVirtualMachine::Host host{"/usr/bin/qemu-system-x86_64", false, 2095989};
    const auto arguments = nz::QemuVirtualMachine::arguments(configuration(), host);
    EXPECT_EQ(after(arguments, "-M"), "microvm,acpi=off");
    EXPECT_EQ(after(arguments, "-accel"), "tcg");
    EXPECT_EQ(after(arguments, "-smp"), "4");
    EXPECT_EQ(after(arguments, "-m"), "4096M");
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "-no-reboot"), arguments.end());
    const auto commandLine = after(arguments, "-append");
    EXPECT_NE(commandLine.find("root=/dev/vda ro"), std::string::npos);
    EXPECT_NE(commandLine.find("panic=-1"), std::string::npos);
    EXPECT_NE(commandLine.find("tsc_early_khz=2095989"), std::string::npos);
    EXPECT_EQ(after(arguments, "-drive"), "file=/d/initfs.ext4,if=none,id=disk0,format=raw,readonly=on");
    EXPECT_EQ(after(arguments, "-device"), "virtio-blk-device,drive=disk0,serial=initfs");
    // A comma in a path would start another suboption: qemu reads a doubled one as part of it.
    EXPECT_EQ(after(arguments, "-drive", 1), "file=/d/a,,b.ext4,if=none,id=disk1,format=raw,readonly=on");
    EXPECT_EQ(after(arguments, "-fsdev"), "local,id=share0,path=/home/u/work,,id=x,security_model=none");
    EXPECT_EQ(after(arguments, "-netdev"), "user,id=net0,net=10.0.2.0/24,hostfwd=tcp:127.0.0.1:41234-:4999");
    EXPECT_EQ(after(arguments, "-chardev"), "stdio,id=console,signal=off");
    EXPECT_EQ(after(arguments, "-chardev", 1), "socket,id=agent,server=on,wait=off,path=/d/agent.sock");
    // A plain path, not a list of suboptions.
    EXPECT_EQ(after(arguments, "-pidfile"), "/d/a,b.pid");
}

TEST(QemuVirtualMachineTests, UsesKVMOnlyWhenOfferedAndOmitsAnUnknownTSCFrequency) {
    const nz::QemuVirtualMachine::Host host{"/usr/bin/qemu-system-x86_64", true, 0};
    const auto arguments = nz::QemuVirtualMachine::arguments(configuration(), host);
    EXPECT_EQ(after(arguments, "-accel"), "kvm");
    EXPECT_EQ(after(arguments, "-cpu"), "host");
    EXPECT_EQ(after(arguments, "-append").find("tsc_early_khz"), std::string::npos);
}

}  // namespace
