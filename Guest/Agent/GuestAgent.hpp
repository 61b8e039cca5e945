#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

#include "GuestProtocol/AgentLineBuffer.hpp"
#include "GuestProtocol/AgentProtocol.hpp"

namespace nz {

// The agent's request loop over the host channel. It reaps every process of the guest (it is
// PID 1), runs the container's first process with its output on the console, and answers each
// request with one reply. A request it cannot read is answered with an error and the loop goes
// on. It returns when the guest should power off: after a stop request, when the host channel
// is gone, or when the container's first process has exited (the container is then over, as a
// container whose first process ends).
class GuestAgent {
public:
    // port: the host channel, open for reading and writing. console: where the first process
    // writes and where the agent reports what happens.
    GuestAgent(int port, int console);

    void run();

private:
    AgentReply handle(const AgentRequest& request);
    AgentReply start(const AgentContainer& container);
    AgentReply exec(const AgentExecRequest& request);
    void reap();
    void send(const AgentReply& reply);
    void report(const std::string& message) const;

    int port_;
    int console_;
    int childSignals_;
    AgentLineBuffer lines_;
    std::optional<AgentContainer> container_;
    pid_t firstProcess_ = -1;
    pid_t execProcess_ = -1;
    std::optional<int> execStatus_;
    bool firstProcessExited_ = false;
    bool stopRequested_ = false;
    bool startAttempted_ = false;
};

}  // namespace nz
