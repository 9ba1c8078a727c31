/*
 * Takes one established link through handshake, registration, reading and teardown, without acting
 * on the messages that arrive. run_minimal_handler swaps Hello and HelloAck, enters the peer into
 * the shared supervisor state, announces it and spawns a writer for the queue, while its own loop
 * reads until a read fails. Teardown then takes the registration back and closes the queue, which
 * ends the writer. dial_minimal_hello plays the far end for callers that want the bare halves, and
 * registers nothing. What happened on the links is kept in a HandlerRecord, which several links
 * may share.
 */
#pragma once
// A stand-in for the peer connection handler: the Hello/HelloAck exchange (either side), the
// link's queue, media root and the peer's hubs registered for the peer, NodeEvent::PeerConnected,
// a writer, and a record of every message read until the link ends.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>

#include "app/node.hpp"
#include "crypto/handshake.hpp"
#include "crypto/identity.hpp"
#include "events/peer_key_index.hpp"
#include "net/framing.hpp"
#include "net/wire/peer_message.hpp"
#include "supervisor/seams.hpp"

namespace vovere::testing {

// Handlers append under the mutex, so code that looks at the vectors while a link is up must lock
// it too. A peer that connects twice appears twice in peers.
struct HandlerRecord {
  std::mutex mutex;
  std::vector<net::PeerMessage> received;
  std::vector<core::PeerId> peers;
  // Each link's write half with the executor its writer runs on (idle while its queue is);
  // the link's own writer keeps the half alive.
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<net::LinkWriteHalf>>> writers;
  // Writers that ended (their queue closed or a write failed).
  std::size_t writers_ended = 0;

  // Takes the lock itself: calling it with the mutex already held would deadlock.
  std::size_t received_count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

inline net::HelloPayload hello_payload(const crypto::IdentityBinding& binding,
                                       const core::PeerId& node_id,
                                       std::vector<core::Id32> shared_hubs = {}) {
  net::HelloPayload payload;
  payload.node_id = node_id;
  payload.shared_hubs = std::move(shared_hubs);
  payload.binding = binding;
  return payload;
}

// The hubs this node holds, as a Hello declares them.
inline std::vector<core::Id32> held_hubs(app::Node& node) {
  std::vector<core::Id32> out;
  for (const auto& listing : node.list_hubs()) out.push_back(listing.hub_id);
  return out;
}

// Both parameters are taken by value so that the coroutine frame owns them across suspensions. An
// error comes back for a failed handshake; once the peer is registered, the end of the link counts
// as success.
inline asio::awaitable<std::expected<void, std::string>> run_minimal_handler(
    supervisor::ConnectionContext context, std::shared_ptr<HandlerRecord> record) {
  using Fail = std::unexpected<std::string>;
  auto executor = co_await asio::this_coro::executor;
  auto& handles = context.handles;
  const auto& keys = handles.node->identity_keys();
  // Moves out the stream alone; the certificate hashes and the Hello slot in context.link are
  // still used below.
  auto [read, write] = net::split_tls_stream(std::move(context.link.link));

  // Both ends declare the hubs they hold; the dialer speaks first.
  core::PeerId peer{};
  std::vector<core::Id32> peer_hubs;
  std::optional<crypto::SecretKey> media_root;
  // The two branches mirror each other: were both ends to read first, each would wait for the
  // other.
  if (context.outbound) {
    auto start = crypto::handshake_initiate(keys.signing_key, keys.encryption_secret,
                                            keys.encryption_public, context.link.own_certificate_hash);
    net::PeerMessage hello = net::PeerMessage::Hello{
        hello_payload(start.binding, handles.local_id, held_hubs(*handles.node))};
    if (auto sent = co_await net::tcp_send_message_split(write, hello); !sent)
      co_return Fail(sent.error().display());
    auto ack = co_await net::recv_message(read);
    if (!ack) co_return Fail(ack.error().display());
    const auto* answer = ack->get_if<net::PeerMessage::HelloAck>();
    if (answer == nullptr) co_return Fail("expected a HelloAck");
    // The pending state is moved in, so it serves one answer. The peer's certificate hash goes
    // into the check, tying the handshake to this TLS link.
    auto session = crypto::handshake_finish(std::move(start.pending), answer->payload.binding,
                                            context.link.peer_certificate_hash);
    if (!session) co_return Fail("handshake refused");
    // The peer's id is the identity key from the binding the handshake accepted, not the node_id
    // the payload merely declares.
    peer = answer->payload.binding.identity_key;
    peer_hubs = answer->payload.shared_hubs;
    media_root.emplace(session->media.copy());
  } else {
    auto hello = co_await net::recv_message(read);
    if (!hello) co_return Fail(hello.error().display());
    const auto* first = hello->get_if<net::PeerMessage::Hello>();
    if (first == nullptr) co_return Fail("expected a Hello");
    // The responder has its session keys before it answers, so a refused Hello gets no HelloAck.
    auto answer = crypto::handshake_respond(
        first->payload.binding, context.link.peer_certificate_hash, keys.signing_key,
        keys.encryption_secret, keys.encryption_public, context.link.own_certificate_hash);
    if (!answer) co_return Fail("handshake refused");
    peer = first->payload.binding.identity_key;
    peer_hubs = first->payload.shared_hubs;
    media_root.emplace(answer->keys.media.copy());
    net::PeerMessage ack = net::PeerMessage::HelloAck{
        hello_payload(answer->binding, handles.local_id, held_hubs(*handles.node))};
    if (auto sent = co_await net::tcp_send_message_split(write, ack); !sent)
      co_return Fail(sent.error().display());
  }

  // The Hello is done: its place in the node's Hello gate goes, as the program's handler's does.
  context.link.hello.reset();
  const std::uint64_t link_id = handles.next_link_id();
  auto [queue_tx, queue_rx] = supervisor::make_channel<net::PeerMessage>(executor, 64);
  const std::uint64_t now = handles.settings->clock();
  // Registration comes before PeerConnected is sent, so whoever handles that event already finds
  // the queue, hubs and media root in place.
  handles.shared->with([&](supervisor::SupervisorShared& s) {
    s.register_connection(peer, link_id, queue_tx);
    s.direct.peer_links[peer] = link_id;
    s.media_roots.link_media_roots.insert_or_assign(link_id, crypto::SecretKey(media_root->copy()));
    for (const auto& hub : peer_hubs) s.hub_peers.insert(peer, events::PeerScope::hub(hub));
    s.peer_state.set_presence(peer, supervisor::PresenceRecord{0, std::nullopt, now});
  });
  if (record) {
    std::lock_guard lock(record->mutex);
    record->peers.push_back(peer);
  }
  supervisor::NodeEvent connected =
      supervisor::NodeEvent::PeerConnected{core::to_hex(peer), peer, false, false};
  co_await handles.events.send(std::move(connected));

  // Shared because two coroutines need it: the writer receives from it and this one closes it
  // after the read loop.
  auto queue = std::make_shared<supervisor::ChannelReceiver<net::PeerMessage>>(std::move(queue_rx));
  auto writer = std::make_shared<net::LinkWriteHalf>(std::move(write));
  if (record) {
    std::lock_guard lock(record->mutex);
    record->writers.emplace_back(executor, writer);
  }
  // co_spawn keeps the lambda, and with it the captured pointers, until the writer ends. It stops
  // when receive() yields nothing or a send fails.
  asio::co_spawn(
      executor,
      [queue, writer, record]() -> asio::awaitable<void> {
        while (auto message = co_await queue->receive()) {
          if (!co_await net::tcp_send_message_split(*writer, *message)) break;
        }
        if (record) {
          std::lock_guard lock(record->mutex);
          ++record->writers_ended;
        }
      },
      asio::detached);

  for (;;) {
    // The record's lock is taken after the await and dropped before the next one, so it is not
    // held while the coroutine is suspended.
    auto message = co_await net::recv_message(read);
    if (!message) break;
    if (record) {
      std::lock_guard lock(record->mutex);
      record->received.push_back(std::move(*message));
    }
  }
  // The media root is keyed by link and goes at once; hub and call entries are keyed by peer and
  // wait until unregister_connection returns true. If link 5 ends after link 8 replaced it in
  // peer_links, the comparison 8 == 5 fails and the newer entry stays.
  handles.shared->with([&](supervisor::SupervisorShared& s) {
    s.media_roots.link_media_roots.erase(link_id);
    if (s.unregister_connection(peer, link_id)) {
      s.hub_peers.remove_peer(peer);
      s.calls.remove_peer(peer);
      if (auto it = s.direct.peer_links.find(peer); it != s.direct.peer_links.end() && it->second == link_id)
        s.direct.peer_links.erase(it);
    }
  });
  queue->close();
  co_return std::expected<void, std::string>{};
}

// The dialer's side of the stand-in's Hello exchange; the link's halves on success.
inline asio::awaitable<std::expected<std::pair<net::LinkReadHalf, net::LinkWriteHalf>, std::string>>
dial_minimal_hello(net::EstablishedLink established, const crypto::IdentityKeys& keys,
                   const net::CertificateHash& own_hash, std::vector<core::Id32> shared_hubs = {}) {
  using Fail = std::unexpected<std::string>;
  // The coroutine starts when awaited, so keys and own_hash, taken by reference, must still be
  // alive then.
  auto start = crypto::handshake_initiate(keys.signing_key, keys.encryption_secret,
                                          keys.encryption_public, own_hash);
  net::PeerMessage hello =
      net::PeerMessage::Hello{hello_payload(start.binding, keys.peer_id(), std::move(shared_hubs))};
  if (auto sent = co_await net::tcp_send_message(established.link, hello); !sent)
    co_return Fail(sent.error().display());
  // Hello went out on the whole stream; the split comes before the first read because the caller
  // receives the halves.
  auto halves = net::split_tls_stream(std::move(established.link));
  auto ack = co_await net::recv_message(halves.first);
  if (!ack) co_return Fail(ack.error().display());
  const auto* answer = ack->get_if<net::PeerMessage::HelloAck>();
  if (answer == nullptr) co_return Fail("expected a HelloAck");
  auto finished = crypto::handshake_finish(std::move(start.pending), answer->payload.binding,
                                           established.peer_certificate_hash);
  if (!finished) co_return Fail("handshake refused");
  co_return std::move(halves);
}

// The handler seam filled with the stand-in.
inline supervisor::ConnectionHandler minimal_handler(std::shared_ptr<HandlerRecord> record = {}) {
  // Connections handled through one returned function share its record; with the default null
  // pointer they run unrecorded.
  return [record](supervisor::ConnectionContext context) {
    return run_minimal_handler(std::move(context), record);
  };
}

}  // namespace vovere::testing
