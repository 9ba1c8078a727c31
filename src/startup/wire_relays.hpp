#pragma once
// The node-side send path of the command arms: sends through a peer's link or a relay route,
// departures that close relayed circuits, the peers reached over routes, and the tick's step
// of the attachment downloads.
#include "supervisor/seams.hpp"

namespace vovere::startup {

void install_relay_seams(supervisor::SupervisorSeams& seams);

}  // namespace vovere::startup
