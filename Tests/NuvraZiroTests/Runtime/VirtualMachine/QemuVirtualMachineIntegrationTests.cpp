#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Eventually.hpp"
#include "Runtime/VirtualMachine/QemuVirtualMachine.hpp"
#include "Runtime/VirtualMachine/QemuVirtualMachineService.hpp"
#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/FileDescriptor.hpp"
#include "Support/Subprocess.hpp"
#include "TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename Condition>
bool waitFor(Condition condition) {
    return nz::test::eventually(condition, 20s);
}

// The process that holds a lock on the file, or 0.
pid_t lockHolder(const fs::path& file) {
    const nz::FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct flock holder {};
    holder.l_type = F_WRLCK;
    if (!descriptor || ::fcntl(descriptor.get(), F_GETLK, &holder) != 0 || holder.l_type == F_UNLCK) return 0;
    return holder.l_pid;
}

// A process that ends with this test and that the test can watch without reaping it.
struct Watched {
    std::shared_ptr<nz::Subprocess> process;
    nz::FileDescriptor exit;

    explicit Watched(const nz::Subprocess::Options& options) {
        process = nz::Subprocess::launch(options, nullptr);
        exit = nz::FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, process->processIdentifier(), 0)));
    }
    ~Watched() {
        process->sendSignal(SIGKILL);
        process->waitUntilExit();
    }
    bool alive() const {
        pollfd ended{exit.get(), POLLIN, 0};
        return ::poll(&ended, 1, 0) == 0;
    }
};

nz::Subprocess::Options qemuHolding(const fs::path& pidFile) {
    nz::Subprocess::Options options;
    options.executablePath = "/usr/bin/qemu-system-x86_64";
    // Stopped before its first instruction: a machine that needs no kernel.
    // clang-format off
    options.arguments = {"-M", "microvm,acpi=off", "-display", "none", "-monitor", "none", "-nodefaults", "-S",
                         "-pidfile", pidFile.string()};
    // clang-format on
    return options;
}

// A program other than qemu that locks the pid file and even names it after "-pidfile".
nz::Subprocess::Options impostorHolding(const fs::path& pidFile) {
    nz::Subprocess::Options options;
    options.executablePath = "/usr/bin/python3";
    options.arguments = {"-c",
                         "import fcntl, os, sys, time\n"
                         "f = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT)\n"
                         "os.write(f, b'%d\\n' % os.getpid())\n"
                         "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                         "time.sleep(600)\n",
                         "-pidfile", pidFile.string()};
    return options;
}

class QemuVirtualMachineIntegrationTests : public ::testing::Test {
protected:
    nz::test::TemporaryDirectory directory_{"nz-qemu"};
    fs::path pidFile_ = directory_ / "machine.pid";
    nz::QemuVirtualMachine::Host host_{"/usr/bin/qemu-system-x86_64", false, 0};
};

TEST_F(QemuVirtualMachineIntegrationTests, ALeftoverMachineHoldingThePidFileIsEnded) {
    Watched leftover(qemuHolding(pidFile_));
    ASSERT_TRUE(waitFor([&] { return lockHolder(pidFile_) == leftover.process->processIdentifier(); }));
    nz::QemuVirtualMachine::endLeftover(pidFile_, host_);
    EXPECT_FALSE(leftover.alive());
    EXPECT_FALSE(fs::exists(pidFile_));
}

TEST_F(QemuVirtualMachineIntegrationTests, NothingButOurQemuWithThisPidFileIsTouched) {
    // No pid file; a stale one that no process holds (naming this very test) goes.
    EXPECT_NO_THROW(nz::QemuVirtualMachine::endLeftover(pidFile_, host_));
    std::ofstream(pidFile_) << ::getpid() << "\n";
    nz::QemuVirtualMachine::endLeftover(pidFile_, host_);
    EXPECT_FALSE(fs::exists(pidFile_));

    // Another program holding the lock, with "-pidfile <this file>" on its command line.
    {
        Watched impostor(impostorHolding(pidFile_));
        ASSERT_TRUE(waitFor([&] { return lockHolder(pidFile_) == impostor.process->processIdentifier(); }));
        nz::QemuVirtualMachine::endLeftover(pidFile_, host_);
        EXPECT_TRUE(impostor.alive());
        EXPECT_TRUE(fs::exists(pidFile_));
    }
    fs::remove(pidFile_);

    // qemu of another pid file, whose file is linked here: it holds the lock, yet not on our name.
    const auto otherPidFile = directory_ / "other.pid";
    {
        Watched other(qemuHolding(otherPidFile));
        ASSERT_TRUE(waitFor([&] { return lockHolder(otherPidFile) == other.process->processIdentifier(); }));
        fs::create_hard_link(otherPidFile, pidFile_);
        nz::QemuVirtualMachine::endLeftover(pidFile_, host_);
        EXPECT_TRUE(other.alive());
        EXPECT_TRUE(fs::exists(pidFile_));

        // A pid file that is a symbolic link to it is not followed.
        fs::remove(pidFile_);
        fs::create_symlink(otherPidFile, pidFile_);
        nz::QemuVirtualMachine::endLeftover(pidFile_, host_);
        EXPECT_TRUE(other.alive());
    }
}

// qemu opens its pid file for writing, following a link (it truncates the target, writes its pid
// there and deletes the target at exit) and waiting on a FIFO for a reader. Whatever is there
// that is no regular file goes, unfollowed, before qemu starts: a kernel qemu refuses at once
// then ends the boot with qemu's own reason, and nothing planted is touched.
TEST_F(QemuVirtualMachineIntegrationTests, APidFileThatIsNoRegularFileIsRemovedUnfollowedBeforeQemuStarts) {
    const auto planted = directory_ / "planted";
    fs::create_directories(planted / "directory");
    std::ofstream(planted / "file") << "the user's file\n";
    std::ofstream(planted / "directory" / "inside") << "kept\n";
    std::ofstream(directory_ / "not-a-kernel") << "not a kernel\n";
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"link to a file", [&] { fs::create_symlink(planted / "file", pidFile_); }},
        {"link to a directory", [&] { fs::create_symlink(planted / "directory", pidFile_); }},
        {"dangling link", [&] { fs::create_symlink(planted / "absent", pidFile_); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(pidFile_.c_str(), 0600), 0); }},
        {"directory",
         [&] {
             fs::create_directory(pidFile_);
             fs::create_symlink(planted / "file", pidFile_ / "link");
         }},
    };
    for (const auto& [name, plant] : cases) {
        SCOPED_TRACE(name);
        plant();
        nz::VirtualMachineConfiguration configuration;
        configuration.kernel = directory_ / "not-a-kernel";
        configuration.bootLog = directory_ / "boot.log";
        configuration.agentSocket = directory_ / "agent.sock";
        configuration.pidFile = pidFile_;
        // A start held by the pid file would end at this timeout, without qemu's reason.
        nz::QemuVirtualMachineService service(host_, 60s);
        try {
            service.boot(configuration);
            ADD_FAILURE() << "booted a file that is no kernel";
        } catch (const nz::VirtualMachineError& error) {
            EXPECT_NE(error.description().find("qemu ended before the guest agent answered"), std::string::npos)
                << error.description();
        }
        std::ifstream file(planted / "file");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "the user's file\n");
        EXPECT_TRUE(fs::exists(planted / "directory" / "inside"));
        EXPECT_FALSE(fs::exists(planted / "absent"));
        std::error_code ignored;
        fs::remove_all(pidFile_, ignored);
    }
}

}  // namespace
