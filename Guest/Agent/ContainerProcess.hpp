#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "GuestProtocol/AgentProtocol.hpp"

namespace nz {

// Starts one process of the container (the agent has already entered its root) as the settings
// say: in a session of its own, in the working directory, with the open-files limit, the group
// and user ids with no supplementary groups, every capability set empty (bounding, effective,
// permitted, inheritable, ambient), no-new-privileges, and exactly the given environment. The
// program is looked up through that environment's PATH. Standard input is /dev/null; standard
// output and standard error both go to outputDescriptor.
// Returns the process id once the program has been executed; throws std::runtime_error naming
// the step that failed in the child (reported back through a close-on-exec pipe).
pid_t spawnContainerProcess(const AgentProcess& settings, const std::vector<std::string>& arguments,
                            int outputDescriptor);

}  // namespace nz
