#pragma once

#include "GuestProtocol/AgentProtocol.hpp"

namespace nz {

// Brings the loopback interface up and gives the described interface its IPv4 address and
// default route, through the kernel's socket ioctls (the initfs holds no tools).
// Throws std::runtime_error naming the failed step.
void configureGuestNetwork(const AgentNetwork& network);
void bringLoopbackUp();

}  // namespace nz
