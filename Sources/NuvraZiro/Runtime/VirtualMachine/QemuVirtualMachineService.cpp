#include "Runtime/VirtualMachine/QemuVirtualMachineService.hpp"

#include <cmath>

#include "Runtime/VirtualMachine/BootLog.hpp"
#include "Runtime/VirtualMachine/VirtualMachineError.hpp"
#include "Support/Text.hpp"

namespace nz {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request's own work (mounting, starting the first process) stays well under this.
constexpr auto requestTimeout = 30s;
// How long the guest gets to power off by itself before qemu is ended.
constexpr auto powerOffGrace = 2s;

std::string lastLine(const std::filesystem::path& file) {
    std::string last;
    BootLog::visitLines(file, [&](std::size_t, std::string&& line) { last = std::move(line); });
    return prefixCharacters(last, 400);
}

}  // namespace

QemuVirtualMachineService::QemuVirtualMachineService(QemuVirtualMachine::Host host, Clock::duration bootTimeout)
    : host_(std::move(host)), bootTimeout_(bootTimeout) {}

std::unique_ptr<QemuVirtualMachineService> QemuVirtualMachineService::system() {
    return std::make_unique<QemuVirtualMachineService>(QemuVirtualMachine::Host::system(), 60s);
}

QemuVirtualMachineService::~QemuVirtualMachineService() {
    try {
        stop();
    } catch (...) {
        // Destruction cannot report; the machine's own destructor still ends qemu.
    }
}

void QemuVirtualMachineService::boot(const VirtualMachineConfiguration& configuration) {
    if (machine_) throw VirtualMachineError("a virtual machine is already running");
    configuration_ = configuration;
    std::error_code ignored;
    std::filesystem::remove(configuration.agentSocket, ignored);  // a stale socket from an earlier run
    if (!configuration.pidFile.empty()) QemuVirtualMachine::endLeftover(configuration.pidFile, host_);
    auto launched = QemuVirtualMachine::launch(configuration, host_);
    {
        std::lock_guard lock(machineMutex_);
        machine_ = std::move(launched);
    }
    const auto deadline = Clock::now() + bootTimeout_;
    // qemu creates the socket a moment after it starts, and until the guest opens its port the
    // requests wait in qemu: a ping that was not answered in time is repeated, and its late
    // answer skipped.
    std::string lastError = "no answer";
    for (;;) {
        if (!machine_->isRunning()) failBoot("qemu ended before the guest agent answered");
        if (Clock::now() >= deadline) failBoot(lastError);
        AgentReply reply;
        try {
            if (!agent_) {
                agent_ = GuestAgentClient::connect(configuration.agentSocket, std::min(deadline, Clock::now() + 250ms));
            }
            reply = agent_->call(AgentPingRequest{}, 500ms);
        } catch (const VirtualMachineError& error) {
            lastError = error.description();
            continue;
        }
        if (reply.ok) {
            std::lock_guard lock(machineMutex_);
            booted_ = true;
            return;
        }
        failBoot("the guest agent refused the ping: " + reply.error);
    }
}

void QemuVirtualMachineService::failBoot(const std::string& reason) {
    agent_.reset();
    machine_->terminate(powerOffGrace);
    auto message = "the virtual machine did not boot: " + reason;
    if (const auto diagnostics = machine_->diagnostics(); !diagnostics.empty()) {
        message += "; qemu: " + diagnostics.substr(diagnostics.size() > 400 ? diagnostics.size() - 400 : 0);
    }
    if (const auto line = lastLine(configuration_.bootLog); !line.empty()) message += "; console: " + line;
    std::unique_ptr<QemuVirtualMachine> ended;
    {
        std::lock_guard lock(machineMutex_);
        ended = std::move(machine_);
    }
    throw VirtualMachineError(message);
}

AgentReply QemuVirtualMachineService::call(const GuestAgentClient::Body& body, Clock::duration timeout) {
    if (!agent_) throw VirtualMachineError("no virtual machine is running");
    auto reply = agent_->call(body, timeout);
    if (!reply.ok) throw VirtualMachineError("the guest agent refused the request: " + reply.error);
    return reply;
}

void QemuVirtualMachineService::startContainer(const AgentContainer& container) {
    call(AgentStartRequest{container}, requestTimeout);
}

VirtualMachineProcessResult QemuVirtualMachineService::exec(const std::vector<std::string>& arguments,
                                                            std::chrono::duration<double> timeout) {
    const double seconds = timeout.count();
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 3600) {
        throw VirtualMachineError("a process timeout lies between 0 and 3600 seconds");
    }
    // The agent ends the process at its timeout; the reply gets a little longer to arrive.
    const auto reply =
        call(AgentExecRequest{arguments, seconds}, std::chrono::duration_cast<Clock::duration>(timeout) + 10s);
    if (!reply.exitCode) throw VirtualMachineError("the guest agent's reply carries no exit code");
    return {*reply.exitCode, reply.output, reply.outputTruncated};
}

bool QemuVirtualMachineService::isRunning() const {
    std::lock_guard lock(machineMutex_);
    return booted_ && machine_ && machine_->isRunning();
}

void QemuVirtualMachineService::stop() {
    if (!machine_) return;
    if (agent_ && machine_->isRunning()) {
        try {
            agent_->call(AgentStopRequest{}, powerOffGrace);
        } catch (const VirtualMachineError&) {
            // A guest that cannot answer is ended below all the same.
        }
    }
    agent_.reset();
    if (!machine_->waitUntilExit(powerOffGrace)) machine_->terminate(powerOffGrace);
    std::unique_ptr<QemuVirtualMachine> ended;
    {
        std::lock_guard lock(machineMutex_);
        ended = std::move(machine_);
        booted_ = false;
    }
    std::error_code ignored;
    std::filesystem::remove(configuration_.agentSocket, ignored);
}

}  // namespace nz
