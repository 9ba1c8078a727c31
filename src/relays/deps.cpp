/*
 * Gathers what the relay and attachment handlers work with into one RelayDeps, either from a
 * running supervisor or from a link task's handles, and lists the addresses this node can offer
 * for a hole punch. The two builders fill the same fields from different owners, so a field added
 * to the struct has to be filled in both. The candidate list settles a port first, then takes the
 * interface addresses for it, and finally joins these with the advertised and listen addresses.
 */
#include "relays/deps.hpp"

#include "net/discovery/local_addresses.hpp"
#include "storage/db.hpp"
#include "supervisor/seams.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::relays {

RelayDeps relay_deps(Supervisor& supervisor) {
  return RelayDeps{.node = supervisor.node(),
                   .shared = supervisor.shared(),
                   .events = supervisor.event_sender(),
                   .commands = supervisor.command_sender(),
                   .advertised = supervisor.advertised_addr(),
                   .listen = supervisor.bind_addr(),
                   .database_path = supervisor.database().path(),
                   .kept_database = supervisor.kept_database(),
                   .data_dir = supervisor.data_dir(),
                   .file_executor = supervisor.file_executor(),
                   .clock = supervisor.settings().clock,
                   .interface_addrs = supervisor.interface_addrs()};
}

std::vector<net::AddressCandidate> own_hole_punch_candidates(
    const core::SocketAddr& advertised, const core::SocketAddr& listen,
    net::discovery::RecentInterfaceAddrs* recent) {
  const auto port = net::interface_candidate_port(advertised, listen);
  // A null `recent` costs a read of the host's interfaces on each call, so callers should not hold
  // the shared lock here.
  const auto interfaces = recent ? recent->get(port) : net::discovery::local_interface_addrs(port);
  return net::local_address_candidates(advertised, listen, interfaces, net::discovery::is_global_addr);
}

// The advertised address is read once, so a RelayDeps kept for long goes on holding the old one
// after a change. The database path is put together from the data folder, where the other overload
// asks the open database, so a renamed file must be changed here too.
RelayDeps relay_deps(const LinkHandles& handles, asio::any_io_executor file_executor) {
  return RelayDeps{.node = handles.node,
                   .shared = handles.shared,
                   .events = handles.events,
                   .commands = handles.commands,
                   .advertised = handles.advertised.borrow(),
                   .listen = handles.listen_addr,
                   .database_path = handles.node->data_dir() / "vovere.db",
                   .kept_database = handles.kept_database,
                   .data_dir = handles.node->data_dir(),
                   .file_executor = std::move(file_executor),
                   .clock = handles.settings->clock,
                   .interface_addrs = handles.interface_addrs};
}

}  // namespace vovere::relays
