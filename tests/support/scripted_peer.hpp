#pragma once
// A real node with the connection handler on loopback, and a scripted peer that owns the other
// end of a TCP+TLS link to it with its own identity keys.
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "crypto/handshake.hpp"
#include "crypto/random.hpp"
#include "net/framing.hpp"
#include "net/tcp_dialer.hpp"
#include "peer/connection.hpp"
#include "peer/relay_context.hpp"
#include "relays/blob.hpp"
#include "supervisor/fixture.hpp"
#include "support/minimal_handler.hpp"

namespace vovere::peer {

using namespace std::chrono_literals;
using supervisor::NodeEvent;
using supervisor::test::NodeUnderTest;
using supervisor::test::run_task;
using supervisor::test::run_until;

// The scripted peer: dials the node over TCP+TLS and plays the dialler's side.
struct ScriptedPeer {
  crypto::IdentityKeys keys = crypto::derive_identity_keys(crypto::random_array<32>());
  std::optional<net::LinkReadHalf> read;
  std::optional<net::LinkWriteHalf> write;
  std::optional<crypto::PendingHandshake> pending;
  net::CertificateHash own_hash{};
  net::CertificateHash node_hash{};
  std::vector<net::PeerMessage> received;
  bool closed = false;
  bool reading = false;

  PeerId id() const { return keys.peer_id(); }

  bool dial(NodeUnderTest& node) {
    auto tcp = net::tcp_tls_setup();
    if (!tcp) return false;
    own_hash = tcp->certificate_hash;
    auto dialed = run_task(node.io, net::tcp_connect_tls(*tcp, node.supervisor->bind_addr()));
    if (!dialed) return false;
    node_hash = dialed->peer_certificate_hash;
    auto halves = net::split_tls_stream(std::move(dialed->link));
    read.emplace(std::move(halves.first));
    write.emplace(std::move(halves.second));
    return true;
  }

  net::HelloPayload hello(std::uint16_t version = net::kProtocolVersion) {
    auto start = crypto::handshake_initiate(keys.signing_key, keys.encryption_secret,
                                            keys.encryption_public, own_hash);
    pending = std::move(start.pending);
    auto payload = vovere::testing::hello_payload(start.binding, id());
    payload.protocol_version = version;
    return payload;
  }

  // False when the send fails or has not gone within `limit`: a send can wait for good on a
  // link the node has ended, and then the peer ends the link too.
  bool send(NodeUnderTest& node, net::PeerMessage message, std::chrono::milliseconds limit = 5s) {
    auto sent = supervisor::test::run_task_for(
        node.io, net::tcp_send_message_split(*write, message), limit, [this] { write->close(); });
    return sent && sent->has_value();
  }

  // Reads until the link closes or `done` holds. A read still in flight at the time limit
  // stays the peer's and is taken by the next call.
  void read_until(NodeUnderTest& node, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = 5s) {
    run_until(
        node.io,
        [&] {
          if (!reading && !closed && !done()) {
            reading = true;
            asio::co_spawn(
                node.io,
                [this]() -> asio::awaitable<void> {
                  auto got = co_await net::recv_message(*read);
                  if (got)
                    received.push_back(std::move(*got));
                  else
                    closed = true;
                },
                [this](std::exception_ptr) { reading = false; });
          }
          return closed || done();
        },
        limit);
    // Let a read in flight finish or be cut by the time limit.
    run_until(node.io, [&] { return !reading; }, 200ms);
  }

  // Ends the link and waits for a read in flight, so that nothing of the peer is pending
  // when it goes.
  void hang_up(NodeUnderTest& node) {
    if (write) write->close();
    run_until(node.io, [&] { return !reading; }, 2s);
  }

  std::size_t count(std::size_t tag) const {
    return static_cast<std::size_t>(std::count_if(received.begin(), received.end(),
                                                  [&](const auto& m) { return m.tag() == tag; }));
  }
};

struct HandlerNode {
  vovere::testing::TempDir dir;
  NodeUnderTest node;

  explicit HandlerNode(HandlerSettings settings = {}, app::Clock clock = {},
                       supervisor::EnvLookup env = {},
                       const std::function<void(supervisor::SupervisorSeams&)>& wire = {},
                       const std::function<void(supervisor::SupervisorConfig&)>& configure = {}) {
    supervisor::SupervisorSeams seams;
    seams.handle_connection = make_connection_handler(settings);
    seams.blob_download_tick = [](supervisor::Supervisor& s) {
      return relays::tick_blob_downloads(s);
    };
    seams.identity_keys_arrived = [](supervisor::Supervisor& s) { return release_awaiting_key(s); };
    if (wire) wire(seams);
    auto config = supervisor::test::loopback_config(dir.path);
    if (clock) config.settings.clock = clock;
    if (env) config.settings.env = std::move(env);
    config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);  // no gate wait
    if (configure) configure(config);
    EXPECT_TRUE(node.start(std::move(config), std::move(seams)));
    node.spawn_run();
  }
  ~HandlerNode() { node.stop(); }

  template <typename F>
  decltype(auto) shared(F&& step) {
    return node.supervisor->shared()->with(std::forward<F>(step));
  }
  std::vector<NodeEvent> drain_events() {
    std::vector<NodeEvent> out;
    while (auto e = node.events->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  template <typename T>
  std::optional<T> wait_event(std::chrono::milliseconds limit = 5s) {
    std::optional<T> found;
    run_until(
        node.io,
        [&] {
          while (auto e = node.events->try_receive())
            if (const auto* hit = e->get_if<T>(); hit && !found) found = *hit;
          return found.has_value();
        },
        limit);
    return found;
  }
};

// Dials the node and sends a valid Hello; true once the node reports the peer connected.
inline bool identify(ScriptedPeer& peer, HandlerNode& node) {
  return peer.dial(node.node) && peer.send(node.node, net::PeerMessage::Hello{peer.hello()}) &&
         node.wait_event<NodeEvent::PeerConnected>().has_value();
}

// A fresh handler node with the logs cleared, and a scripted peer identified on a link to it.
struct IdentifiedLink {
  struct ClearedLogs {
    ClearedLogs() { supervisor::test::LogCapture::get().clear(); }
  } cleared;
  HandlerNode node;
  ScriptedPeer peer;
  bool identified = false;

  explicit IdentifiedLink(HandlerSettings settings = {}, app::Clock clock = {})
      : node(settings, std::move(clock)) {
    identified = identify(peer, node);
  }
};

}  // namespace vovere::peer
