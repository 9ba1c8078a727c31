/*
 * Bundles what the relay handlers use from the supervisor into one value; blob handling, for one,
 * takes its node, shared state, file executor and clock from it. The designated initializers must
 * stay in the order RelayDeps declares its fields.
 */
#include "supervisor/relay_deps.hpp"

#include "storage/db.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::supervisor {

RelayDeps relay_deps(Supervisor& supervisor) {
  return RelayDeps{.node = supervisor.node(),
                   .shared = supervisor.shared(),
                   .events = supervisor.event_sender(),
                   .commands = supervisor.command_sender(),
                   .advertised = supervisor.advertised_addr(),
                   .listen = supervisor.bind_addr(),
                   .database_path = supervisor.database().path(),
                   .data_dir = supervisor.data_dir(),
                   .file_executor = supervisor.file_executor(),
                   .clock = supervisor.settings().clock};
}

}  // namespace vovere::supervisor
