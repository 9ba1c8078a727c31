/*
 * Runs a node with the real connection handler and lets a test play the remote end of a TCP+TLS
 * link by hand. HandlerNode must be started first; a ScriptedPeer then dials it, builds its Hello,
 * sends messages and collects what comes back. Dialling has to succeed before the other steps,
 * because it fills the link halves and the certificate hash they use. Node and peer share the
 * node's io context, so both advance only while a helper runs it.
 */
#pragma once
// The connection handler behind a real supervisor on loopback, and a scripted peer that owns
// the other end of the link and its own identity keys.

#include <gtest/gtest.h>

#include "crypto/handshake.hpp"
#include "crypto/random.hpp"
#include "net/framing.hpp"
#include "net/quic/quic_link.hpp"
#include "net/tcp_dialer.hpp"
#include "peer/connection.hpp"
#include "supervisor/fixture.hpp"
#include "support/minimal_handler.hpp"

namespace vovere::peer::test {

using namespace std::chrono_literals;
using supervisor::NodeEvent;
using supervisor::SupervisorShared;
using supervisor::test::LogCapture;
using supervisor::test::NodeUnderTest;
using supervisor::test::run_task;
using supervisor::test::run_until;
using testing::TempDir;

// The scripted peer: dials the node over TCP+TLS and plays the dialler's side.
struct ScriptedPeer {
  // Derived from a fresh random seed, so separate peers have separate identities.
  crypto::IdentityKeys keys = crypto::derive_identity_keys(crypto::random_array<32>());
  std::optional<net::LinkReadHalf> read;
  std::optional<net::LinkWriteHalf> write;
  // The dialler's half of the handshake, kept by hello() for a test that goes on to complete it.
  std::optional<crypto::PendingHandshake> pending;
  net::CertificateHash own_hash{};
  net::CertificateHash node_hash{};
  // Grows over successive read_until() calls and is not cleared by them, so count() covers the
  // whole link.
  std::vector<net::PeerMessage> received;
  // Set by any failed receive, after which no further read is started.
  bool closed = false;

  PeerId id() const { return keys.peer_id(); }

  bool dial(NodeUnderTest& node) {
    auto tcp = net::tcp_tls_setup();
    if (!tcp) return false;
    // The hash must belong to the certificate used for this dial, since hello() passes it into the
    // handshake.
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
    auto payload = testing::hello_payload(start.binding, id());
    // Set after the handshake start, which is not given the version, so a test can vary this field
    // alone.
    payload.protocol_version = version;
    return payload;
  }

  // True means the write succeeded, not that the node accepted the message.
  bool send(NodeUnderTest& node, net::PeerMessage message) {
    return run_task(node.io, net::tcp_send_message_split(*write, message)).has_value();
  }

  // Reads until the link closes or `done` holds.
  void read_until(NodeUnderTest& node, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = 5s) {
    // Allows one read at a time. The condition below runs repeatedly and starts the next read only
    // once the last has ended, so messages are kept in order.
    bool busy = false;
    run_until(
        node.io,
        [&] {
          if (!busy && !closed && !done()) {
            busy = true;
            asio::co_spawn(
                node.io,
                [this]() -> asio::awaitable<void> {
                  auto got = co_await net::recv_message(*read);
                  if (got)
                    received.push_back(std::move(*got));
                  else
                    closed = true;
                },
                [&](std::exception_ptr) { busy = false; });
          }
          return closed || done();
        },
        limit);
    // Let a read in flight finish or be cut by the time limit.
    run_until(node.io, [&] { return !busy; }, 200ms);
  }

  std::size_t count(std::size_t tag) const {
    return static_cast<std::size_t>(std::count_if(received.begin(), received.end(),
                                                  [&](const auto& m) { return m.tag() == tag; }));
  }
};

struct HandlerNode {
  // Declared before the node so that it is destroyed after it: the node's configuration points
  // into this directory.
  TempDir dir;
  NodeUnderTest node;

  explicit HandlerNode(HandlerSettings settings = {}, app::Clock clock = {}) {
    supervisor::SupervisorSeams seams;
    seams.handle_connection = make_connection_handler(settings);
    auto config = supervisor::test::loopback_config(dir.path);
    // An empty clock leaves the configuration's own in place.
    if (clock) config.settings.clock = clock;
    config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);  // no gate wait
    EXPECT_TRUE(node.start(std::move(config), std::move(seams)));
    node.spawn_run();
  }
  ~HandlerNode() { node.stop(); }

  template <typename F>
  decltype(auto) shared(F&& step) {
    return node.supervisor->shared()->with(std::forward<F>(step));
  }
  // Takes only what is already queued; it does not run the io context.
  std::vector<NodeEvent> drain_events() {
    std::vector<NodeEvent> out;
    while (auto e = node.events->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Consumes events of other kinds while it waits, and further T events in the same pass, keeping
  // the first T. Wait for events in the order they occur, or an earlier wait discards the later
  // one's event. Empty when the limit passes.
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

}  // namespace vovere::peer::test
