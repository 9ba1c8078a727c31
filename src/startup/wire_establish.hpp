#pragma once
// Connection establishment in the running program: dials, the reconnect cascade, the LAN and
// NAT-punch pass, knocks at the pipe and the hub-join routes.
#include "supervisor/seams.hpp"

namespace vovere::startup {

void install_establish_seams(supervisor::SupervisorSeams& seams);

}  // namespace vovere::startup
