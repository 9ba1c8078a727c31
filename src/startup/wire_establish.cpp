/*
 * Passes the supervisor's seams on to the establish module, ignoring its result.
 */
#include "startup/wire_establish.hpp"

#include "establish/seams.hpp"

namespace vovere::startup {

void install_establish_seams(supervisor::SupervisorSeams& seams) {
  (void)establish::install_establish_seams(seams);
}

}  // namespace vovere::startup
