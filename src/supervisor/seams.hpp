#pragma once
// The places where other subsystems plug into the supervisor: the peer connection handler,
// connection establishment, relaying, discovery and the member lookups. Every seam has a
// default that does nothing, so the supervisor runs (and is tested) before those subsystems
// exist.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "core/log.hpp"
#include "core/socket_addr.hpp"
#include "net/discovery/local_addresses.hpp"
#include "storage/local_secrets.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/kept_database.hpp"
#include "supervisor/reconnect_targets.hpp"
#include "supervisor/state.hpp"

namespace vovere::supervisor {

class Supervisor;

// What a link task gets of the supervisor: clones of its handles.
struct LinkHandles {
  std::shared_ptr<app::Node> node;
  std::shared_ptr<Shared<SupervisorShared>> shared;
  CommandSender commands;
  ChannelSender<NodeEvent> events;
  WatchReceiver<core::SocketAddr> advertised;
  PeerId local_id{};
  core::SocketAddr listen_addr;
  // The relay-volunteer flag of the node status.
  WatchReceiver<bool> relay;
  std::shared_ptr<const SupervisorSettings> settings;
  // A fresh id for each link, so that registrations name the link they belong to.
  std::shared_ptr<std::atomic<std::uint64_t>> link_ids;
  std::uint64_t next_link_id() const { return link_ids->fetch_add(1) + 1; }
  // The node's kept connection for archive writes; without one each write opens its own.
  std::shared_ptr<KeptDatabase> kept_database;
  // The node's interface addresses, looked up once for links set up close together; without
  // it each link looks them up.
  std::shared_ptr<net::discovery::RecentInterfaceAddrs> interface_addrs;
  // The node's budget for unfinished frames; without one a link's frames are not held in it.
  std::shared_ptr<net::FrameBudget> frame_budget;
  // The node's throttle of per-connection lines; without one every line is logged.
  std::shared_ptr<log::LineThrottle> lines;
};

// The inputs of one connection handler run.
struct ConnectionContext {
  AcceptedConnection link;
  std::optional<PeerId> expected_peer;
  std::optional<PendingJoin> join;
  bool outbound = false;
  LinkHandles handles;
};

struct StunInputs {
  core::SocketAddr local;
  core::SocketAddr advertised;
  CommandSender commands;
};

struct UpnpInputs {
  core::SocketAddr local;
  CommandSender commands;
  WatchReceiver<bool> shutdown;
};

// The peer connection handler: runs the link from handshake to teardown. The error text is
// logged at debug level.
using ConnectionHandler =
    std::function<asio::awaitable<std::expected<void, std::string>>(ConnectionContext)>;

struct SupervisorSeams {
  ConnectionHandler handle_connection;
  // Connection establishment.
  std::function<asio::awaitable<void>(Supervisor&, EstablishResult)> cascade_reconnect_member;
  std::function<asio::awaitable<void>(Supervisor&)> lan_beacon_and_punch_pass;
  std::function<asio::awaitable<void>(Supervisor&, PeerId, std::optional<PendingJoin>)>
      knock_at_pipe;
  // Starts the knock follower; the returned stop function aborts it.
  std::function<std::function<void()>(Supervisor&)> spawn_knock_follower;
  // Discovery and NAT traversal. The tasks are spawned detached by construction.
  std::function<void(StunInputs)> stun_task;
  std::function<void(UpnpInputs)> upnp_task;
  // Called with the shared-state lock held.
  std::function<void(SupervisorShared&, std::uint64_t now_ms)> expire_hole_punches;
  // Relaying: the tick's step of the attachment downloads (idle ones dropped, unanswered
  // requests sent again).
  std::function<asio::awaitable<void>(Supervisor&)> blob_download_tick;
  // Relaying: opens the relayed payloads that waited for their sender's identity key, once
  // identity events have come.
  std::function<asio::awaitable<void>(Supervisor&)> identity_keys_arrived;
  // The hub members to redial: from a copy of the local secrets store, the connected set,
  // the own id and now (Unix ms). Default: reconnect_targets.
  std::function<std::vector<ReconnectTarget>(const storage::LocalSecretsStore&,
                                             const std::vector<PeerId>& connected,
                                             const PeerId& own_id, std::uint64_t now_ms)>
      reconnect_targets;
  // The rendezvous endpoints of a stored endpoint list. Default: notification_endpoint_list.
  std::function<RendezvousEndpoints(const std::vector<storage::RelayEndpoint>&)>
      notification_endpoint_list;

  // The command arms' seams (dials, sends to peers).
  ArmSeams arms;

  // Every seam that is empty gets its do-nothing default.
  void fill_defaults();
};

// Acts on membership changes of a set of hubs: detaches peers that lost their membership, and
// drops a hub whose membership the local identity lost, telling the window.
asio::awaitable<void> forget_hubs(const LinkHandles& handles, std::vector<HubId> hubs);

}  // namespace vovere::supervisor
