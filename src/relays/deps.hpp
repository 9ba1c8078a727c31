#pragma once
// What the relayed-payload and attachment handlers need of the supervisor, gathered so that
// a test can give them a real Node and database without a running supervisor.
#include <cstdint>
#include <filesystem>
#include <memory>

#include <asio.hpp>

#include "app/node.hpp"
#include "net/discovery/local_addresses.hpp"
#include "net/peer_addresses.hpp"
#include "supervisor/kept_database.hpp"
#include "supervisor/runtime.hpp"
#include "supervisor/state.hpp"

namespace vovere::supervisor {
class Supervisor;
struct LinkHandles;
}  // namespace vovere::supervisor

namespace vovere::relays {

using namespace supervisor;

struct RelayDeps {
  std::shared_ptr<app::Node> node;
  std::shared_ptr<Shared<SupervisorShared>> shared;
  ChannelSender<NodeEvent> events;
  CommandSender commands;
  // The addresses the node advertises and listens on (never dialled as a peer's).
  core::SocketAddr advertised;
  core::SocketAddr listen;
  // The database file, and the node's kept connection for archive writes (without one each
  // stored message opens its own connection).
  std::filesystem::path database_path;
  std::shared_ptr<KeptDatabase> kept_database;
  // The profile's data folder (saved attachments go to its "downloads").
  std::filesystem::path data_dir;
  // Blocking file work (blob store reads, assembly, hashing, saving) runs here, never under
  // the shared lock; received chunks are checked and written on a pool of their own.
  asio::any_io_executor file_executor;
  app::Clock clock = app::system_clock_ms;
  // The node's interface list, reused for close look-ups; without it each look-up reads the
  // host's interfaces.
  std::shared_ptr<net::discovery::RecentInterfaceAddrs> interface_addrs;
};

// The supervisor's own.
[[nodiscard]] RelayDeps relay_deps(Supervisor& supervisor);
// The node's own hole-punch candidates: the advertised and listen addresses and the host's
// interface addresses, from `interfaces` when given (else read now).
[[nodiscard]] std::vector<net::AddressCandidate> own_hole_punch_candidates(
    const core::SocketAddr& advertised, const core::SocketAddr& listen,
    net::discovery::RecentInterfaceAddrs* interfaces = nullptr);

// A link task's, from its handles (the advertised address as the watch holds it now).
[[nodiscard]] RelayDeps relay_deps(const LinkHandles& handles, asio::any_io_executor file_executor);

}  // namespace vovere::relays
