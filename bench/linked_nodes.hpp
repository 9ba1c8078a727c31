#pragma once
// Pieces of the benchmarks that run real nodes with the connection handler: a TCP+TLS link
// built by hand between two supervisors and handed to both handlers (so that the benchmark
// holds both sockets), a hub shared by several nodes, and channel messages sealed by a member.
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "app/node.hpp"
#include "links_floor.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/tls_stream.hpp"
#include "supervisor/supervisor.hpp"
#include "support/channel_message.hpp"

namespace vovere::bench {

// Drives the nodes' io until `done` holds or the time is up (a polling loop, or a sleep when
// the nodes run on threads of their own); false on time-out.
using Wait = std::function<bool(const std::function<bool()>& done)>;

// Both ends of a fresh loopback TCP+TLS link: dialled on `client_exec` with `client`'s
// configuration, accepted on `server_exec` with `server`'s.
struct TlsEnds {
  net::EstablishedLink dialed;
  net::EstablishedLink accepted;
  core::SocketAddr server_addr;
  core::SocketAddr client_addr;
};

// `nodelay` set overrides the TCP_NODELAY that the TLS steps leave on both sockets.
inline std::optional<TlsEnds> open_tls_ends(asio::any_io_executor client_exec, const net::TcpTlsConfigs& client,
                                            asio::any_io_executor server_exec, const net::TcpTlsConfigs& server,
                                            const Wait& wait, std::optional<bool> nodelay = std::nullopt) {
  asio::ip::tcp::acceptor acceptor(server_exec, {asio::ip::make_address("127.0.0.1"), 0});
  const auto addr = net::from_endpoint(acceptor.local_endpoint());
  std::optional<net::NetResult<net::EstablishedLink>> dialed;
  std::optional<net::NetResult<net::TlsStreamResult>> accepted;
  core::SocketAddr remote;
  std::atomic<int> pending{2};
  asio::co_spawn(
      server_exec,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(net::use_tuple);
        if (ec) {
          accepted.emplace(std::unexpected(net::NetError::transport(ec.message())));
        } else {
          remote = net::from_endpoint(socket.remote_endpoint());
          accepted.emplace(co_await net::tls_accept_stream(std::move(socket), *server.server, remote));
        }
        pending.fetch_sub(1);
      },
      asio::detached);
  asio::co_spawn(
      client_exec,
      [&]() -> asio::awaitable<void> {
        dialed.emplace(co_await net::tcp_connect_tls(client, addr));
        pending.fetch_sub(1);
      },
      asio::detached);
  if (!wait([&] { return pending.load() == 0; }) || !*dialed || !*accepted) return std::nullopt;
  if (nodelay) {
    set_tcp_nodelay((*dialed)->link.tls_stream(), *nodelay);
    set_tcp_nodelay((**accepted).stream.get(), *nodelay);
  }
  return TlsEnds{std::move(**dialed),
                 net::EstablishedLink{net::PeerLink::tls(std::move((**accepted).stream), remote),
                                      (**accepted).peer_certificate_hash},
                 addr, remote};
}

// Hands `ends` to both nodes' connection handlers: `from` dialled, with `to` as expected peer.
// Returns at once; the handlers run on the nodes' executors.
inline void hand_over(supervisor::Supervisor& from, asio::any_io_executor from_exec, supervisor::Supervisor& to,
                      asio::any_io_executor to_exec, TlsEnds ends) {
  auto in = std::make_shared<supervisor::AcceptedConnection>(supervisor::AcceptedConnection{
      supervisor::LinkTransport::Tcp, std::move(ends.accepted.link), ends.client_addr,
      ends.accepted.peer_certificate_hash, to.tcp_configs().certificate_hash, {}});
  auto out = std::make_shared<supervisor::AcceptedConnection>(supervisor::AcceptedConnection{
      supervisor::LinkTransport::Tcp, std::move(ends.dialed.link), ends.server_addr,
      ends.dialed.peer_certificate_hash, from.tcp_configs().certificate_hash, {}});
  asio::post(to_exec, [&to, in] { to.spawn_connection_handler(std::move(*in), std::nullopt, std::nullopt, false); });
  asio::post(from_exec, [&from, to_id = to.local_id(), out] {
    from.spawn_connection_handler(std::move(*out), to_id, std::nullopt, true);
  });
}

inline bool connected(supervisor::Supervisor& node, const core::PeerId& peer) {
  return node.shared()->with([&](supervisor::SupervisorShared& s) { return s.connections.contains(peer); });
}

// A TCP+TLS link from `from` to `to`, handed to both nodes' handlers; true once both have
// registered each other.
inline bool link_nodes(supervisor::Supervisor& from, asio::any_io_executor from_exec,
                       supervisor::Supervisor& to, asio::any_io_executor to_exec, const Wait& wait,
                       std::optional<bool> nodelay = std::nullopt) {
  auto ends = open_tls_ends(from_exec, from.tcp_configs(), to_exec, to.tcp_configs(), wait, nodelay);
  if (!ends) return false;
  hand_over(from, from_exec, to, to_exec, std::move(*ends));
  return wait([&] { return connected(from, to.local_id()) && connected(to, from.local_id()); });
}

struct SharedHub {
  supervisor::HubId hub{};
  supervisor::ChannelId channel{};
};

// `owner`'s hub with one text channel, each of `members` admitted and holding its ledger,
// secret and the identities. Each of `readers` then gets the ledger, secret and identities
// without being admitted (it can open the hub's messages; the members do not count it).
inline std::optional<SharedHub> share_hub(app::Node& owner, const std::vector<app::Node*>& members,
                                          const std::vector<app::Node*>& readers = {}) {
  SharedHub out;
  auto hub = owner.create_hub("Bench");
  if (!hub) return std::nullopt;
  out.hub = *hub;
  auto channel = owner.create_channel(out.hub, "general", hub_rules::ChannelType::Text);
  if (!channel) return std::nullopt;
  out.channel = channel->first;
  std::uint8_t invite_byte = 0x40;
  for (auto* m : members) {
    core::Id32 invite;
    invite.fill(invite_byte++);
    if (!owner.create_invite(out.hub, invite, std::nullopt, std::nullopt)) return std::nullopt;
    if (!owner.accept_invite(out.hub, invite, m->identity_id())) return std::nullopt;
  }
  auto events = owner.with_hub_ledger(out.hub, [](sync::HubLedger& ledger) {
    std::vector<events::EventEnvelope> all;
    for (const auto& e : ledger.dag.topological_order()) all.push_back(e);
    return all;
  });
  if (!events) return std::nullopt;
  std::vector<app::Node*> holders = members;
  holders.insert(holders.end(), readers.begin(), readers.end());
  for (auto* m : holders) {
    m->ensure_placeholder_hub(out.hub, owner.identity_id());
    (void)m->ingest_events(*events);
    if (!m->set_hub_secret(out.hub, *owner.hub_secret(out.hub))) return std::nullopt;
    for (auto& e : owner.identity_events()) (void)m->receive_identity_event(e);
    for (auto& e : m->identity_events()) (void)owner.receive_identity_event(e);
  }
  return out;
}

// A channel message of `size` bytes from `author`, its id made from `n`.
inline net::PeerMessage channel_message(app::Node& author, const SharedHub& hub, std::uint64_t n,
                                        std::size_t size) {
  core::Id32 message_id{};
  for (int i = 0; i < 8; ++i) message_id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  message_id[31] = 0xbe;
  const core::Bytes text(size, 'x');
  auto fields = author.seal_channel_message(hub.hub, hub.channel, message_id, text);
  return net::PeerMessage{vovere::testing::channel_message_of(*fields)};
}

}  // namespace vovere::bench
