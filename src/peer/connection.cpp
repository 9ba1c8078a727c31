#include "peer/connection.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/node_queries.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "crypto/handshake.hpp"
#include "net/discovery/local_addresses.hpp"
#include "net/framing.hpp"
#include "net/peer_addresses.hpp"
#include "net/runtime.hpp"
#include "peer/async_mutex.hpp"
#include "peer/blocking.hpp"
#include "peer/chat_updates.hpp"
#include "peer/hub_messages.hpp"
#include "peer/hub_steps.hpp"
#include "peer/media_messages.hpp"
#include "peer/relay_context.hpp"
#include "peer/relayed_payload.hpp"
#include "relays/relayed_steps.hpp"
#include "relays/requests.hpp"
#include "relays/send.hpp"
#include "storage/archive_updates.hpp"
#include "storage/db.hpp"
#include "storage/history_sealing.hpp"
#include "supervisor/state.hpp"

namespace vovere::peer {

using supervisor::NodeEvent;
using supervisor::SupervisorShared;
using Clock = std::chrono::steady_clock;

namespace {

// Looked up once: the registry keeps its loggers for the whole process.
const std::shared_ptr<spdlog::logger>& slog() {
  static const std::shared_ptr<spdlog::logger> logger = log::get("vovere::supervisor");
  return logger;
}

std::string hex(const core::Id32& id) {
  return core::to_hex(id);
}

}  // namespace

std::string version_mismatch_text(std::uint16_t received) {
  const char* which = received < net::kProtocolVersion ? "an older" : "a newer";
  return fmt::format(
      "A peer running {} VOVERE tried to connect. Both sides need the same version (this one is "
      "0.5.1).",
      which);
}

std::string short_hex(const core::Id32& id) {
  return core::to_hex(core::ByteView(id.data(), 4));
}

namespace {

// The link's write side behind its writer lock, with the gate that holds the writer back
// until the HelloAck of an accepted link has been written.
struct Writer {
  Writer(asio::any_io_executor executor, net::LinkWriteHalf half)
      : lock(executor), half(std::move(half)), gate(executor) {
    gate.expires_at(Clock::time_point::max());
  }
  AsyncMutex lock;
  net::LinkWriteHalf half;
  asio::steady_timer gate;
  bool gate_open = false;
  // The identified peer in hex, for the oversized-message record.
  std::string peer;

  void open_gate() {
    gate_open = true;
    gate.cancel();
  }
};

// The most queued messages the writer takes at one wake (the queue holds 64).
constexpr std::size_t kMessagesPerWake = 64;

asio::awaitable<void> run_connection_writer(
    std::string remote, std::shared_ptr<supervisor::ChannelReceiver<net::PeerMessage>> queue,
    std::shared_ptr<Writer> writer) {
  while (!writer->gate_open) {
    std::error_code ec;
    co_await writer->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // What is queued when the writer wakes goes out in queue order, one write's worth per hold of
  // the lock (small frames share a write of about one TLS record), so a direct reply waits for
  // at most one write.
  std::vector<net::PeerMessage> taken;
  std::vector<std::size_t> oversized;
  bool up = true;
  while (up) {
    auto message = co_await queue->receive();
    if (!message) break;
    taken.clear();
    taken.push_back(std::move(*message));
    while (taken.size() < kMessagesPerWake) {
      auto more = queue->try_receive();
      if (!more) break;
      taken.push_back(std::move(*more));
    }
    for (std::size_t at = 0; up && at < taken.size();) {
      auto guard = co_await writer->lock.lock();
      if (!guard) {
        up = false;
        break;
      }
      oversized.clear();
      const std::span<const net::PeerMessage> rest(taken.data() + at, taken.size() - at);
      auto sent = co_await net::tcp_send_messages_split(writer->half, rest, oversized);
      // Nothing of an oversized message was written: it is dropped and the link stays up.
      for (const std::size_t i : oversized)
        slog()->warn("dropping oversized message {} {}", log::kv("peer", writer->peer),
                     log::kv("size", net::encode_peer_message(rest[i]).size()));
      if (!sent) {
        slog()->debug("outbound send failed {} {}", log::kv("writer_remote", remote),
                      log::kv("error", sent.error().display()));
        up = false;
        break;
      }
      at += *sent;
    }
  }
  queue->close();
}

// The link's watchdog: closes the link when no frame has completed for the idle time, or
// when no peer is identified by the handshake deadline.
struct Watchdog {
  explicit Watchdog(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  Clock::time_point last_frame{};
  Clock::time_point handshake_due{};
  bool identified = false;
  bool stopped = false;
  bool fired = false;
  // Its place among the links waiting for their Hello went to a newer link.
  bool evicted = false;
};

asio::awaitable<void> run_watchdog(std::shared_ptr<Watchdog> dog, HandlerSettings settings,
                                   std::string remote, net::LinkHalf link) {
  while (!dog->stopped) {
    const auto idle_due = dog->last_frame + settings.idle;
    const auto due = dog->identified ? idle_due : std::min(idle_due, dog->handshake_due);
    if (Clock::now() >= due) {
      dog->fired = true;
      if (dog->evicted)
        slog()->debug("closing a link that gave its place to a newer one {}",
                      log::kv("remote", remote));
      else if (!dog->identified && Clock::now() >= dog->handshake_due && Clock::now() < idle_due)
        slog()->debug("no handshake within 40 s; closing {}", log::kv("remote", remote));
      else
        slog()->debug("nothing from the peer for 40 s; closing {}", log::kv("remote", remote));
      link.close();
      co_return;
    }
    dog->timer.expires_at(due);
    std::error_code ec;
    co_await dog->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

net::PeerMessage::ChannelMessage held_to_wire(const storage::HeldMessage& held) {
  net::PeerMessage::ChannelMessage out;
  out.sender = held.sender;
  out.message_id = held.message_id;
  out.hub_id = held.hub_id;
  out.channel_id = held.channel_id;
  out.counter = held.index;
  out.ciphertext = held.content;
  out.signature = held.signature;
  return out;  // the 24-byte field stays zero
}

enum class Turn : std::uint8_t { Continue, End };

}  // namespace

std::vector<core::SocketAddr> offered_addresses(const net::HelloPayload& hello,
                                                bool link_on_loopback) {
  std::vector<core::SocketAddr> out;
  const auto listed = [&](const core::SocketAddr& a) {
    return std::find(out.begin(), out.end(), a) != out.end();
  };
  for (const auto& candidate : hello.candidates) {
    if (out.size() == net::kMaxPeerAddresses) break;
    if (net::dialable_offered_address(candidate.addr, link_on_loopback) && !listed(candidate.addr))
      out.push_back(candidate.addr);
  }
  if (hello.advertised_addr &&
      net::dialable_offered_address(*hello.advertised_addr, link_on_loopback) &&
      !listed(*hello.advertised_addr))
    out.push_back(*hello.advertised_addr);
  return out;
}

namespace {

class Connection {
 public:
  Connection(supervisor::ConnectionContext context, HandlerSettings settings,
             asio::any_io_executor executor)
      : ctx_(std::move(context)),
        settings_(settings),
        executor_(std::move(executor)),
        dog_(std::make_shared<Watchdog>(executor_)) {}

  asio::awaitable<std::expected<void, std::string>> run();

 private:
  using Fail = std::unexpected<std::string>;

  template <typename F>
  decltype(auto) with_shared(F&& step) {
    return ctx_.handles.shared->with(std::forward<F>(step));
  }
  std::uint64_t now_ms() const { return ctx_.handles.settings->clock(); }
  // A line that every link writes, which a flood of links repeats: through the node's throttle.
  template <typename... Args>
  void link_line(spdlog::level::level_enum level, std::string_view name,
                 fmt::format_string<Args...> text, Args&&... args) {
    if (!slog()->should_log(level)) return;
    log::log_throttled(slog(), ctx_.handles.lines.get(), level, name,
                       fmt::format(text, std::forward<Args>(args)...));
  }
  // The handshake is refused after the Hello: the link ends.
  void refused_once(std::string_view reason) {
    link_line(spdlog::level::warn, reason, "refusing an identified link {} {} {}",
              log::kv("reason", reason), log::kv("peer", hex(*peer_)), log::kv("remote", remote_));
  }
  asio::awaitable<void> event(NodeEvent event) {
    co_await ctx_.handles.events.send(std::move(event));
  }

  // One whole message under the writer lock. An oversized message is dropped and the link
  // stays; any other failure ends the link.
  asio::awaitable<bool> reply(const net::PeerMessage& message);
  asio::awaitable<bool> reply_value(net::PeerMessage message) { co_return co_await reply(message); }
  void queue(net::PeerMessage message) { (void)queue_tx_.try_send(std::move(message)); }

  // The capabilities of our Hello or HelloAck: relaying when volunteered, and direct
  // messages that carry their id.
  std::uint64_t own_capabilities() const {
    return (relay_flag_ ? net::kCapabilityRelay : 0) | net::kCapabilityDirectMessageIds;
  }
  // The candidates of our Hello or HelloAck.
  std::vector<net::EndpointCandidate> own_candidates() const {
    if (!ctx_.handles.interface_addrs)
      return net::discovery::local_endpoint_candidates(advertised_, ctx_.handles.listen_addr);
    const auto& recent = ctx_.handles.interface_addrs;
    return net::discovery::local_endpoint_candidates(
        advertised_, ctx_.handles.listen_addr,
        [&](std::uint16_t port) { return recent->get(port); });
  }
  asio::awaitable<Turn> dispatch(net::PeerMessage message);
  asio::awaitable<void> on_direct_message(const net::PeerMessage::DirectMessage& message);
  asio::awaitable<void> on_channel_message(const net::PeerMessage::ChannelMessage& message);
  asio::awaitable<void> on_presence(const net::PeerMessage::PresenceUpdate& update);
  asio::awaitable<void> on_typing(const net::PeerMessage::TypingUpdate& update);
  asio::awaitable<void> on_receipt(const net::PeerMessage::ReadReceipt& receipt);
  std::string peer_label(const PeerId& peer);
  asio::awaitable<Turn> before_handshake(net::PeerMessage& message);
  // `step` on the node's kept connection, behind the writes queued before it.
  using Stored = std::expected<void, std::string>;
  asio::awaitable<std::optional<relays::DatabaseFailure>> own_database_step(
      relays::DatabaseStep step);
  bool admit(const net::PeerMessage& message, bool& banned);
  // A message the peer was not allowed to send, counted against it when `counts` (a ban ends
  // the link after this turn). The note to log after the warning's text, none when the warning
  // is held back.
  std::optional<std::string> refuse(std::string_view kind, bool counts);
  // Whether a refusal may cost the peer: not while it shares a hub with this node (as this node
  // knows it, or as its handshake named a hub held here) or this link syncs a hub, since a new
  // member's join may not have reached this node yet.
  bool is_stranger();
  asio::awaitable<Turn> on_hello(const net::HelloPayload& hello, bool ack);
  asio::awaitable<Turn> register_and_greet(const net::HelloPayload& hello, bool ack,
                                           crypto::SessionKeys keys,
                                           const crypto::IdentityBinding& answer);
  asio::awaitable<void> teardown();
  LinkChat& chat() {
    if (!chat_)
      chat_ = std::make_unique<LinkChat>(
          make_link_chat(ctx_.handles, connection_id_, blocking_pool().get_executor()));
    return *chat_;
  }

  supervisor::ConnectionContext ctx_;
  HandlerSettings settings_;
  asio::any_io_executor executor_;
  std::shared_ptr<Watchdog> dog_;

  std::uint64_t connection_id_ = 0;
  bool is_pipe_ = false;
  bool is_tls_ = false;
  std::string remote_;
  std::optional<net::LinkReadHalf> read_;
  std::shared_ptr<Writer> writer_;
  supervisor::ChannelSender<net::PeerMessage> queue_tx_;
  std::shared_ptr<supervisor::ChannelReceiver<net::PeerMessage>> queue_rx_;
  std::optional<crypto::PendingHandshake> outbound_;
  // An accepted link's answering half of the handshake, made while the Hello is awaited.
  std::optional<crypto::PreparedResponse> prepared_;
  std::optional<PeerId> peer_;
  // The hubs the peer's handshake named as shared (at most kMaxNamedHubs).
  std::vector<core::HubId> named_hubs_;
  static constexpr std::size_t kMaxNamedHubs = 64;
  std::vector<core::SocketAddr> peer_addrs_;
  std::optional<supervisor::PendingJoin> join_;
  bool join_sent_ = false;
  HubLinkState hub_state_;
  std::uint64_t loop_time_ = 0;
  core::SocketAddr advertised_;
  // The relay-volunteer flag of the node status, read with the advertised address.
  bool relay_flag_ = false;
  std::optional<std::string> reply_error_;
  // The relay messages' context, made once the peer is identified.
  std::optional<RelayLinkContext> relay_;
  std::unique_ptr<LinkChat> chat_;
  bool banned_ = false;
};

asio::awaitable<std::optional<relays::DatabaseFailure>> Connection::own_database_step(
    relays::DatabaseStep step) {
  co_return co_await relays::run_own_database_step(ctx_.handles.kept_database.get(),
                                                   ctx_.handles.node->data_dir() / "vovere.db",
                                                   blocking_pool().get_executor(), std::move(step));
}

asio::awaitable<bool> Connection::reply(const net::PeerMessage& message) {
  auto guard = co_await writer_->lock.lock();
  if (!guard) {
    reply_error_ = "closed stream";
    co_return false;
  }
  auto sent = co_await net::tcp_send_message_split(writer_->half, message);
  if (sent) co_return true;
  if (sent.error().kind() == net::NetErrorKind::MessageTooLarge) {
    slog()->warn("dropping oversized message {} {}",
                 log::kv("peer", peer_ ? hex(*peer_) : std::string()),
                 log::kv("size", net::encode_peer_message(message).size()));
    co_return true;
  }
  reply_error_ = sent.error().display();
  co_return false;
}

bool Connection::admit(const net::PeerMessage& message, bool& banned) {
  const PeerId peer = *peer_;
  const auto cls = admission_class(message.tag());
  // An admitted message is heard from the peer, in the same hold of the lock.
  return with_shared([&](SupervisorShared& s) {
    const bool allowed = cls == AdmissionClass::Media
                             ? s.admission.limiters.media.allow(peer, loop_time_)
                             : s.admission.limiters.general.allow(peer, loop_time_) ||
                                   settles_own_route(s, peer, message);
    if (allowed) {
      s.peer_state.heard_from(peer, loop_time_);
      return true;
    }
    // Either limiter's refusal takes the one refusal path: a throttled warning and a penalty.
    const bool media = cls == AdmissionClass::Media;
    const auto refusal =
        s.refuse_input(peer, media ? "media rate limited" : "rate limited", loop_time_, true);
    if (refusal.note)
      slog()->warn("rate limited{} {} {}", *refusal.note, log::kv("peer", hex(peer)),
                   log::kv("limiter", media ? "media" : "general"));
    banned = refusal.banned;
    return false;
  });
}

bool Connection::is_stranger() {
  if (hub_state_.is_syncing()) return false;
  auto& node = *ctx_.handles.node;
  if (!app::hubs_of_active_member(node, *peer_).empty()) return false;
  const PeerId self = node.identity_id();
  return std::none_of(named_hubs_.begin(), named_hubs_.end(),
                      [&](const core::HubId& hub) { return node.is_member(hub, self); });
}

std::optional<std::string> Connection::refuse(std::string_view kind, bool counts) {
  const auto refusal = with_shared(
      [&](SupervisorShared& s) { return count_refusal(s, *peer_, kind, loop_time_, counts); });
  if (refusal.banned) banned_ = true;
  return refusal.note;
}

asio::awaitable<Turn> Connection::before_handshake(net::PeerMessage& message) {
  const std::size_t tag = message.tag();
  if (const auto* hello = message.get_if<net::PeerMessage::Hello>())
    co_return co_await on_hello(hello->payload, false);
  if (const auto* ack = message.get_if<net::PeerMessage::HelloAck>())
    co_return co_await on_hello(ack->payload, true);
  if (const auto* ping = message.get_if<net::PeerMessage::Ping>()) {
    net::PeerMessage pong = net::PeerMessage::Pong{ping->nonce};
    co_return co_await reply(pong) ? Turn::Continue : Turn::End;
  }
  if (message.is<net::PeerMessage::HubJoinRequest>()) {
    net::PeerMessage answer =
        net::PeerMessage::HubJoinAnswer{false, std::string("handshake not complete")};
    co_return co_await reply(answer) ? Turn::Continue : Turn::End;
  }
  slog()->debug("dropping message before handshake {} {}", log::kv("remote", remote_),
                log::kv("kind", tag));
  co_return Turn::Continue;
}

asio::awaitable<Turn> Connection::on_hello(const net::HelloPayload& hello, bool ack) {
  if (peer_) {
    slog()->warn("unexpected second handshake message {}", log::kv("peer", hex(*peer_)));
    co_return Turn::End;
  }
  if (!ack && ctx_.outbound) {
    slog()->warn("unexpected Hello on outbound connection");
    co_return Turn::End;
  }
  if (ack && !ctx_.outbound) {
    slog()->warn("unexpected HelloAck on inbound connection");
    co_return Turn::End;
  }
  if (hello.protocol_version != net::kProtocolVersion) {
    slog()->warn("rejecting peer with incompatible protocol version {} {} {}",
                 log::kv("peer", hex(hello.node_id)), log::kv("received", hello.protocol_version),
                 log::kv("expected", net::kProtocolVersion));
    {
      NodeEvent ev = NodeEvent::StatusText{version_mismatch_text(hello.protocol_version)};
      co_await event(std::move(ev));
    }
    co_return Turn::End;
  }
  if (hello.node_id != hello.binding.identity_key) {
    const std::string claimed = hex(hello.node_id);
    const std::string signed_by = hex(hello.binding.identity_key);
    if (ack)
      slog()->warn("rejecting hello ack with mismatched signed identity {} {}",
                   log::kv("claimed", claimed), log::kv("signed", signed_by));
    else
      slog()->warn("rejecting hello with mismatched signed identity {} {}",
                   log::kv("claimed", claimed), log::kv("signed", signed_by));
    co_return Turn::End;
  }
  const auto& keys = ctx_.handles.node->identity_keys();
  crypto::SessionKeys session;
  crypto::IdentityBinding answer;
  if (ack) {
    if (!outbound_) {
      slog()->warn("missing outbound handshake state for HelloAck");
      co_return Turn::End;
    }
    crypto::PendingHandshake pending = std::move(*outbound_);
    outbound_.reset();
    auto finished = crypto::handshake_finish(std::move(pending), hello.binding,
                                             ctx_.link.peer_certificate_hash);
    if (!finished) {
      slog()->warn("handshake finalize failed {}", log::kv("error", finished.error().display()));
      co_return Turn::End;
    }
    session = std::move(*finished);
  } else {
    // The answering half made at set-up, else made now.
    auto responded =
        prepared_
            ? crypto::handshake_respond_prepared(std::move(*prepared_), hello.binding,
                                                 ctx_.link.peer_certificate_hash,
                                                 keys.encryption_secret)
            : crypto::handshake_respond(hello.binding, ctx_.link.peer_certificate_hash,
                                        keys.signing_key, keys.encryption_secret,
                                        keys.encryption_public, ctx_.link.own_certificate_hash);
    prepared_.reset();
    if (!responded) {
      slog()->warn("handshake response failed {}", log::kv("error", responded.error().display()));
      co_return Turn::End;
    }
    session = std::move(responded->keys);
    answer = responded->binding;
  }
  if (ctx_.expected_peer && *ctx_.expected_peer != hello.node_id) {
    slog()->warn(
        "rejecting connection because peer identity does not match the requested target {} {} {}",
        log::kv("expected", hex(*ctx_.expected_peer)), log::kv("got", hex(hello.node_id)),
        log::kv("remote", remote_));
    co_return Turn::End;
  }
  if (hello.node_id == ctx_.handles.local_id) {
    const auto remote = ctx_.link.remote;
    with_shared([&](SupervisorShared& s) {
      supervisor::remember_own_address(s.known_own_addresses, remote);
    });
    slog()->debug("connected to ourselves; closing {}", log::kv("remote", remote_));
    co_return Turn::End;
  }
  if (ack)
    link_line(spdlog::level::info, "hello ack", "hello ack {}",
              log::kv("peer", hex(hello.node_id)));
  else
    link_line(spdlog::level::info, "hello", "hello {}", log::kv("peer", hex(hello.node_id)));
  peer_ = hello.node_id;
  writer_->peer = hex(*peer_);
  dog_->identified = true;
  ctx_.link.hello.reset();
  peer_addrs_ = offered_addresses(hello, net::is_loopback(ctx_.link.remote));
  named_hubs_.assign(hello.shared_hubs.begin(),
                     hello.shared_hubs.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                     hello.shared_hubs.size(), kMaxNamedHubs)));
  co_return co_await register_and_greet(hello, ack, std::move(session), answer);
}

asio::awaitable<Turn> Connection::register_and_greet(const net::HelloPayload& hello, bool ack,
                                                     crypto::SessionKeys keys,
                                                     const crypto::IdentityBinding& answer) {
  const PeerId peer = *peer_;
  auto& node = *ctx_.handles.node;
  std::vector<core::HubId> shared_hubs;
  std::vector<storage::HeldMessage> held;
  std::vector<net::PeerMessage::DirectMessage> held_dms;
  supervisor::OwnPresence own;
  const std::uint64_t now = loop_time_;
  std::optional<ForgottenRoute> relay_route;
  // Held channel messages beyond what one greeting carries stay in the cache.
  constexpr std::size_t kHeldPerGreeting = 1000;

  std::optional<std::string_view> refused;
  with_shared([&](SupervisorShared& s) {
    // A full peer table, or too many identified links from the link's address, refuse it.
    if (s.peer_records.identified_from(ctx_.link.remote, peer) >=
        ctx_.handles.settings->identified_per_address) {
      refused = "too many identified links from this address";
      return;
    }
    supervisor::PeerRecord record;
    record.address = ctx_.link.remote;
    record.peer_id = peer;
    record.first_seen = now / 1000;
    record.last_seen = now / 1000;
    if (!s.peer_records.insert(std::move(record))) {
      refused = "peer table full";
      return;
    }
    s.register_connection(peer, connection_id_, queue_tx_);
    // The address the peer advertises, not the link's source address (for an accepted TCP
    // link a temporary port).
    if (hello.advertised_addr &&
        net::dialable_offered_address(*hello.advertised_addr, net::is_loopback(ctx_.link.remote)))
      s.discovery.routing.insert(peer, *hello.advertised_addr);
    s.direct.peer_links[peer] = connection_id_;
    // Messages to the peer are no longer sealed in the bootstrap form, and a relay route to it
    // gives way to this link.
    s.relay.bootstraps.erase(peer);
    relay_route = forget_circuit_routes(s, peer);
    s.peer_state.set_presence(peer, supervisor::PresenceRecord{0, std::nullopt, now});
    auto& punches = s.relay.forwarding.hole_punch;
    if (auto* punch = punches.get(s.local_id, peer)) {
      punch->state = net::relay::HolePunchState::Succeeded;
      punch->succeeded = true;
      punch->connected_addr = ctx_.link.remote;
    }
    punches.expire(now);
    auto& sessions =
        s.direct.link_sessions.insert_or_assign(connection_id_, crypto::PeerSessions(s.local_id))
            .first->second;
    (void)sessions.ensure(peer, keys.rekey, now);
    if (hello.capabilities & net::kCapabilityDirectMessageIds)
      s.direct.id_links.insert(connection_id_);
    else
      s.direct.id_links.erase(connection_id_);
    s.media_roots.link_media_roots.insert_or_assign(connection_id_, keys.media);
    if (auto* rec = s.peer_records.get(peer)) {
      rec->flags = static_cast<std::uint8_t>(hello.capabilities & 0xff);
      rec->hubs.clear();
      for (const auto& hub : hello.shared_hubs) rec->hubs.insert(hub);
    }
    if (hello.capabilities & net::kCapabilityRelay)
      s.relay.capable_peers.insert(peer);
    else
      s.relay.capable_peers.erase(peer);
    shared_hubs = app::hubs_of_active_member(node, peer);
    for (const auto& hub : shared_hubs) {
      s.hub_peers.insert(peer, events::PeerScope::hub(hub));
      s.hub_peer_sets.insert(hub, peer);
    }
    s.hub_peers.insert(peer, events::PeerScope::all());
    supervisor::requeue_to_store_forward(s.recent_sends, s.store_forward, peer, now);
    if (auto taken = storage::take_store_forward_entries(s.store_forward, peer)) {
      held = std::move(*taken);
      if (held.size() > kHeldPerGreeting) {
        // Put back uncounted: the byte total still includes them.
        std::vector<storage::HeldMessage> rest(held.begin() + kHeldPerGreeting, held.end());
        held.resize(kHeldPerGreeting);
        s.store_forward.entries[peer] = std::move(rest);
      }
    }
    own = s.own_presence;
    if (auto armed = s.joins.pending_joins.find(peer); armed != s.joins.pending_joins.end()) {
      if (!join_) join_ = armed->second;
      s.joins.pending_joins.erase(armed);
    }
    if (ack) held_dms = app::resend_pending_direct_messages(s.direct, peer, now);
  });
  if (refused) {
    refused_once(*refused);
    peer_.reset();
    co_return Turn::End;
  }

  if (relay_route && relay_route->relay) {
    (void)relay_route->relay->try_send(net::PeerMessage::RelayClose{relay_route->circuit_id});
    co_await supervisor::publish_relay_stats(*ctx_.handles.shared, ctx_.handles.events, now_ms());
  }
  // The addresses of every shared hub change in memory; the file is written once, off this
  // executor (for QUIC the one of every link), once the greeting is on its way.
  const bool contacts_changed = !shared_hubs.empty() && !peer_addrs_.empty();
  if (contacts_changed)
    (void)node.note_member_contacts(
        shared_hubs, peer, peer_addrs_,
        is_pipe_ ? storage::PeerPathKind::Relay : storage::PeerPathKind::Direct,
        is_tls_ ? net::TransportKind::Tcp : net::TransportKind::Quic);
  const auto save_contacts = [&] {
    if (contacts_changed && ctx_.handles.node->claim_coalesced_save())
      asio::post(blocking_pool(),
                 [node = ctx_.handles.node] { (void)node->save_secrets_coalesced(); });
  };
  {
    auto name = node.peer_display_name(peer);
    std::string label = name ? *name : hex(peer);
    {
      NodeEvent ev = NodeEvent::PeerConnected{std::move(label), peer, is_pipe_, is_tls_,
                                              supervisor::link_path(ctx_.link)};
      co_await event(std::move(ev));
    }
  }
  {
    NodeEvent ev = NodeEvent::PresenceChanged{peer, net::PresenceStatus::Online, std::nullopt};
    co_await event(std::move(ev));
  }

  bool up = true;
  if (!ack) {
    net::HelloPayload payload;
    payload.node_id = ctx_.handles.local_id;
    payload.capabilities = own_capabilities();
    if (advertised_.port != 0) payload.advertised_addr = advertised_;
    payload.candidates = own_candidates();
    payload.shared_hubs = shared_hubs;
    payload.binding = answer;
    net::PeerMessage helloack = net::PeerMessage::HelloAck{std::move(payload)};
    up = co_await reply(helloack);
    writer_->open_gate();
    if (up)
      held_dms = with_shared([&](SupervisorShared& s) {
        return app::resend_pending_direct_messages(s.direct, peer, now);
      });
  }

  // Held direct and channel messages go out as direct replies, so none is lost to the queue;
  // what was not written goes back to the cache.
  for (auto& dm : held_dms) {
    if (!up) break;
    net::PeerMessage message = std::move(dm);
    up = co_await reply(message);
  }
  std::vector<storage::HeldMessage> sent;
  std::size_t written = 0;
  for (; up && written < held.size(); ++written) {
    net::PeerMessage message = held_to_wire(held[written]);
    if (!co_await reply(message)) {
      up = false;
      break;
    }
  }
  if (!held.empty()) {
    with_shared([&](SupervisorShared& s) {
      std::vector<storage::HeldMessage> done(held.begin(), held.begin() + written);
      storage::release_sent_entries(s.store_forward, done);
      if (written < held.size()) {
        auto& back = s.store_forward.entries[peer];
        back.insert(back.begin(), held.begin() + written, held.end());
      }
    });
  }
  if (!up) {
    save_contacts();
    co_return Turn::End;
  }

  queue(net::PeerMessage::PresenceUpdate{own.status, own.text, own.time_ms});
  queue(net::PeerMessage::PeerRecordsRequest{});
  if (auto identity = node.identity_events(); !identity.empty())
    queue(net::PeerMessage::EventBatch{std::move(identity)});
  for (auto& exchange : peer::frontier_exchanges_for_peer(node, peer)) queue(std::move(exchange));
  if (join_ && !join_sent_) {
    queue(net::PeerMessage::HubJoinRequest{join_->hub, join_->token});
    join_sent_ = true;
  }
  // What waited for a relay route to the peer now takes this link.
  relays::flush_queued_relay_payloads(node, *ctx_.handles.shared, peer, now_ms());
  // The writer takes its turn first: the greeting leaves before the relay context is made and
  // before any frame that arrived behind the handshake message is handled.
  co_await asio::post(executor_, asio::use_awaitable);
  save_contacts();
  // The relay messages' context, needed from the next frame on: made after the handshake
  // answer and the greeting are on their way.
  relay_.emplace(relay_link_context(
      ctx_.handles, peer, [this](net::PeerMessage m) { return reply_value(std::move(m)); },
      blocking_pool().get_executor()));
  co_return Turn::Continue;
}

asio::awaitable<Turn> Connection::dispatch(net::PeerMessage message) {
  const std::size_t tag = message.tag();
  if (message.is<net::PeerMessage::Hello>() || message.is<net::PeerMessage::HelloAck>()) {
    slog()->warn("unexpected second handshake message {}", log::kv("peer", hex(*peer_)));
    co_return Turn::End;
  }
  if (const auto* ping = message.get_if<net::PeerMessage::Ping>()) {
    net::PeerMessage pong = net::PeerMessage::Pong{ping->nonce};
    co_return co_await reply(pong) ? Turn::Continue : Turn::End;
  }
  if (message.is<net::PeerMessage::Pong>()) {
    with_shared(
        [&](SupervisorShared& s) { s.peer_records.set_timestamp(*peer_, loop_time_ / 1000); });
    co_return Turn::Continue;
  }
  if (const auto* dm = message.get_if<net::PeerMessage::DirectMessage>()) {
    co_await on_direct_message(*dm);
    co_return Turn::Continue;
  }
  if (const auto* channel = message.get_if<net::PeerMessage::ChannelMessage>()) {
    co_await on_channel_message(*channel);
    co_return Turn::Continue;
  }
  if (const auto* presence = message.get_if<net::PeerMessage::PresenceUpdate>()) {
    co_await on_presence(*presence);
    co_return Turn::Continue;
  }
  if (const auto* typing = message.get_if<net::PeerMessage::TypingUpdate>()) {
    co_await on_typing(*typing);
    co_return Turn::Continue;
  }
  if (const auto* receipt = message.get_if<net::PeerMessage::ReadReceipt>()) {
    co_await on_receipt(*receipt);
    co_return Turn::Continue;
  }
  {
    HubLinkContext hub{ctx_.handles,
                       *peer_,
                       loop_time_,
                       [this](const net::PeerMessage& m) { return reply(m); },
                       join_,
                       join_sent_,
                       hub_state_,
                       peer_addrs_,
                       is_pipe_ ? storage::PeerPathKind::Relay : storage::PeerPathKind::Direct,
                       is_tls_ ? net::TransportKind::Tcp : net::TransportKind::Quic,
                       settings_.frontier_throttle,
                       net::is_loopback(ctx_.link.remote)};
    std::optional<HubId> synced;
    if (const auto* sync = message.get_if<net::PeerMessage::SyncResponse>()) synced = sync->hub_id;
    if (auto handled = co_await dispatch_hub_message(hub, message)) {
      if (!*handled) co_return Turn::End;
      // The held messages of the hub are handled again, in order, now the sync is applied.
      // So are those that came from this peer on another link or a route meanwhile.
      if (synced) {
        auto held = hub_state_.sync_answered(*synced);
        auto elsewhere = with_shared(
            [&](SupervisorShared& s) { return relays::join_sync_answered(s, *peer_, *synced); });
        held.insert(held.end(), elsewhere.held.begin(), elsewhere.held.end());
        for (const auto& one : held) co_await on_channel_message(one);
        for (auto& manifest : elsewhere.manifests) {
          net::PeerMessage offer = net::PeerMessage::Blob{
              net::BlobMessage{net::blob_message::Manifest{std::move(manifest)}}};
          co_await handle_chat_update(chat(), *peer_, std::move(offer));
        }
      }
      co_return Turn::Continue;
    }
  }
  if (is_chat_update_tag(tag)) {
    co_await handle_chat_update(chat(), *peer_, std::move(message));
    co_return Turn::Continue;
  }
  if (peer::is_media_tag(tag)) {
    co_await handle_media(chat(), *peer_, std::move(message));
    co_return Turn::Continue;
  }
  if (is_relay_tag(tag)) {
    relay_->relay_volunteer = relay_flag_;
    auto handled = co_await handle_relay_message(*relay_, std::move(message));
    co_return handled ? Turn::Continue : Turn::End;
  }
  slog()->debug("message kind not handled {}", log::kv("kind", tag));
  co_return Turn::Continue;
}

asio::awaitable<void> Connection::on_direct_message(const net::PeerMessage::DirectMessage& dm) {
  const PeerId peer = *peer_;
  slog()->debug("direct message {}", log::kv("to", hex(dm.recipient)));
  if (dm.recipient != ctx_.handles.local_id) {
    // Forwarded only onto a registered link of the recipient, never into the relay path.
    // The send step never relays a DirectMessage: without a link to the recipient it is false.
    const bool queued = relays::send_to_peer(*ctx_.handles.node, *ctx_.handles.shared, dm.recipient,
                                             net::PeerMessage(dm), std::nullopt, loop_time_);
    if (!queued) slog()->debug("DM recipient not connected");
    co_return;
  }
  if (dm.sender != peer) {
    slog()->warn("dropping DM whose sender is not the link's peer {}", log::kv("peer", hex(peer)));
    co_return;
  }
  enum class Outcome { NoSession, Failed, Opened };
  Outcome outcome = Outcome::NoSession;
  app::OpenedDirectText opened_text;
  std::string error;
  with_shared([&](SupervisorShared& s) {
    auto link = s.direct.link_sessions.find(connection_id_);
    if (link == s.direct.link_sessions.end()) return;
    auto* session = link->second.find(peer);
    if (session == nullptr) return;
    auto opened = session->open(dm.session_value, dm.counter, dm.nonce, dm.ciphertext);
    if (!opened) {
      outcome = Outcome::Failed;
      error = opened.error().display();
      return;
    }
    outcome = Outcome::Opened;
    opened_text = app::open_direct_text(dm, session->session_id, *opened,
                                        s.direct.id_links.contains(connection_id_));
    s.admission.scores.reward(peer);
  });
  if (outcome == Outcome::NoSession) {
    slog()->warn("dropping DM because the peer session was not available after bootstrap {}",
                 log::kv("peer", hex(peer)));
    co_return;
  }
  if (outcome == Outcome::Failed) {
    slog()->warn("dropping undecryptable DM {} {}", log::kv("peer", hex(peer)),
                 log::kv("error", error));
    co_return;
  }
  supervisor::SupervisorCommand command = supervisor::SupervisorCommand::StoreDirectMessage{
      std::move(opened_text.text), opened_text.message_id, peer, peer, now_ms()};
  co_await ctx_.handles.commands.post(std::move(command));
}

asio::awaitable<void> Connection::on_channel_message(const net::PeerMessage::ChannelMessage& m) {
  const PeerId peer = *peer_;
  auto& node = *ctx_.handles.node;
  slog()->debug("channel message {} {}", log::kv("hub", hex(m.hub_id)),
                log::kv("channel", hex(m.channel_id)));
  for (const auto& late : hub_state_.expired(loop_time_)) co_await on_channel_message(late);
  auto late = with_shared(
      [&](SupervisorShared& s) { return relays::expired_join_sync_holds(s, peer, loop_time_); });
  for (const auto& held : late) co_await on_channel_message(held);
  const bool stranger = node.is_banned(m.hub_id, peer) || !node.is_member(m.hub_id, peer);
  if (stranger || node.is_banned(m.hub_id, m.sender) || !node.is_member(m.hub_id, m.sender)) {
    // A sender this node has not yet learnt of may be listed by the pending sync, asked on
    // this link or, for a join, on another link or route to the same peer.
    if (!node.is_banned(m.hub_id, peer) && !node.is_banned(m.hub_id, m.sender) &&
        (hub_state_.hold(m) || with_shared([&](SupervisorShared& s) {
           return relays::hold_for_join_sync(s, peer, m);
         }))) {
      slog()->debug("holding channel message until the hub's sync is applied {} {}",
                    log::kv("peer", hex(peer)), log::kv("hub", hex(m.hub_id)));
      co_return;
    }
    if (auto note = refuse("channel message", stranger && is_stranger()))
      slog()->warn("dropping channel message from unauthorized peer{} {} {}", *note,
                   log::kv("peer", hex(peer)), log::kv("hub", hex(m.hub_id)));
    co_return;
  }
  const app::ChannelMessageFields fields{m.hub_id,  m.channel_id, m.message_id, m.sender,
                                         m.counter, m.ciphertext, m.signature};
  // The signature is checked before the id is marked seen, so a forged copy carrying a genuine
  // id cannot shadow the genuine message; a copy of one already taken needs no check.
  if (with_shared(
          [&](SupervisorShared& s) { return relays::channel_message_taken(s, m.message_id); })) {
    slog()->debug("dropping duplicate channel message {}", log::kv("message", hex(m.message_id)));
    co_return;
  }
  if (!peer::channel_message_signature_valid(m)) {
    slog()->warn("dropping channel message with an invalid signature {} {}",
                 log::kv("peer", hex(peer)), log::kv("hub", hex(m.hub_id)));
    co_return;
  }
  const auto members = node.list_members(m.hub_id);
  std::vector<PeerId> forward_to;
  const bool fresh = with_shared([&](SupervisorShared& s) {
    auto others = relays::take_channel_message(s, peer, members, fields, loop_time_);
    if (!others) return false;
    s.admission.scores.reward(peer);
    forward_to = std::move(*others);
    return true;
  });
  if (!fresh) {
    slog()->debug("dropping duplicate channel message {}", log::kv("message", hex(m.message_id)));
    co_return;
  }
  auto opened = node.open_verified_channel_message(fields);
  if (!opened) {
    slog()->debug("channel message decrypt failed {}", log::kv("error", opened.error()));
  } else {
    const std::string label = peer_label(m.sender);
    std::string text = storage::utf8_lossy(*opened);
    const auto key = relays::node_storage_key(node);
    const std::uint64_t at = loop_time_;
    // A row already there was shown in an earlier run: it is not reported again.
    auto fresh_row = std::make_shared<bool>(true);
    // Named: a temporary in a co_await argument is what g++ 12 destroys twice.
    relays::DatabaseStep step = [key, m, label, text, at,
                                 fresh_row](storage::Database& db) -> Stored {
      auto added = storage::archive_insert_if_absent(db, key, m.message_id, m.hub_id, m.channel_id,
                                                     m.sender, label, at, text);
      if (!added) return std::unexpected(added.error().full_text());
      *fresh_row = *added;
      return {};
    };
    if (auto failed = co_await own_database_step(std::move(step)); failed && failed->opening)
      slog()->warn("failed to open database for channel message {}",
                   log::kv("error", failed->error));
    else if (failed)
      slog()->warn("failed to persist channel message {}", log::kv("error", failed->error));
    if (*fresh_row) {
      NodeEvent ev = NodeEvent::ChannelMessage{m.hub_id,        m.channel_id, m.message_id, label,
                                               std::move(text), at,           m.sender};
      co_await event(std::move(ev));
    } else {
      slog()->debug("channel message already archived {}", log::kv("message", hex(m.message_id)));
    }
  }
  // Each forwarding peer through the send step: its link, else a relay route to it.
  for (const auto& p : forward_to)
    (void)relays::send_to_peer(node, *ctx_.handles.shared, p, net::PeerMessage(m), m.hub_id,
                               loop_time_);
}

std::string Connection::peer_label(const PeerId& peer) {
  return relays::peer_label(*ctx_.handles.node, peer);
}

asio::awaitable<void> Connection::on_presence(const net::PeerMessage::PresenceUpdate& update) {
  const PeerId peer = *peer_;
  // The time is this node's receive time: the peer's own says nothing of its silence here.
  auto text = supervisor::bounded_status_text(update.status_text);
  with_shared([&](SupervisorShared& s) {
    s.peer_state.set_presence(
        peer,
        supervisor::PresenceRecord{static_cast<std::uint8_t>(update.status), text, loop_time_});
    s.admission.scores.reward(peer);
  });
  NodeEvent ev = NodeEvent::PresenceChanged{peer, update.status, std::move(text)};
  co_await event(std::move(ev));
}

// Typing updates and receipts name no author, so a forwarded copy would name the forwarder:
// the author's node sends its own to every hub peer, and they are not forwarded here.
asio::awaitable<void> Connection::on_typing(const net::PeerMessage::TypingUpdate& update) {
  const PeerId peer = *peer_;
  auto& node = *ctx_.handles.node;
  const bool stranger = !node.is_active_member(update.hub_id, peer);
  if (stranger || !node.channel_summary(update.hub_id, update.channel_id)) {
    if (auto note = refuse("typing update", stranger && is_stranger()))
      slog()->warn("dropping typing update from unauthorized peer{} {} {}", *note,
                   log::kv("peer", hex(peer)), log::kv("hub", hex(update.hub_id)));
    co_return;
  }
  const bool fresh = with_shared([&](SupervisorShared& s) {
    if (!s.seen_ids.mark_update_seen(update.update_id)) return false;
    if (update.typing)
      s.peer_state.typing.insert(update.hub_id, update.channel_id, peer, update.sent_at);
    else
      s.peer_state.typing.remove(peer, update.hub_id, update.channel_id);
    s.admission.scores.reward(peer);
    return true;
  });
  if (!fresh) {
    slog()->debug("dropping duplicate typing update {}",
                  log::kv("operation", hex(update.update_id)));
    co_return;
  }
  NodeEvent ev = NodeEvent::TypingIndicator{update.typing, peer, update.hub_id, update.channel_id};
  co_await event(std::move(ev));
}

asio::awaitable<void> Connection::on_receipt(const net::PeerMessage::ReadReceipt& receipt) {
  const PeerId peer = *peer_;
  auto& node = *ctx_.handles.node;
  if (!node.is_active_member(receipt.hub_id, peer)) {
    if (auto note = refuse("read receipt", is_stranger()))
      slog()->warn("dropping read receipt from unauthorized peer{} {} {}", *note,
                   log::kv("peer", hex(peer)), log::kv("hub", hex(receipt.hub_id)));
    co_return;
  }
  const bool fresh = with_shared([&](SupervisorShared& s) {
    if (!s.seen_ids.mark_update_seen(receipt.update_id)) return false;
    s.admission.scores.reward(peer);
    return true;
  });
  if (!fresh) {
    slog()->debug("dropping duplicate read receipt {}",
                  log::kv("operation", hex(receipt.update_id)));
    co_return;
  }
  const std::string label = peer_label(peer);
  const auto key = relays::node_storage_key(node);
  const auto message_id = receipt.message_id;
  // Behind the writes queued before it: a receipt of the node's own message finds its row.
  relays::DatabaseStep step = [key, message_id, peer, label](storage::Database& db) -> Stored {
    auto added = storage::archive_add_receipt(db, key, message_id, peer, label);
    if (!added) return std::unexpected(added.error().full_text());
    return {};
  };
  if (auto failed = co_await own_database_step(std::move(step)); failed && failed->opening)
    slog()->warn("failed to open database for read receipt {}", log::kv("error", failed->error));
  else if (failed)
    slog()->warn("failed to persist read receipt {}", log::kv("error", failed->error));
  NodeEvent ev =
      NodeEvent::ReadReceipt{peer, receipt.hub_id, receipt.channel_id, receipt.message_id};
  co_await event(std::move(ev));
}

asio::awaitable<void> Connection::teardown() {
  dog_->stopped = true;
  dog_->timer.cancel();
  writer_->open_gate();
  queue_rx_->close();
  if (read_) read_->close();
  if (!peer_) co_return;
  const PeerId peer = *peer_;
  bool registered = false;
  supervisor::PeerDeparture departure;
  with_shared([&](SupervisorShared& s) {
    s.direct.link_sessions.erase(connection_id_);
    s.direct.id_links.erase(connection_id_);
    s.media_roots.link_media_roots.erase(connection_id_);
    // The peer's active link id, not its sender: a ban removes the sender first.
    auto active = s.direct.peer_links.find(peer);
    if (active == s.direct.peer_links.end() || active->second != connection_id_) {
      slog()->debug("stale connection cleaned up without touching active peer state {} {}",
                    log::kv("peer", hex(peer)), log::kv("connection_id", connection_id_));
      return;
    }
    registered = true;
    const std::uint64_t now = now_ms();
    s.direct.peer_links.erase(active);
    supervisor::requeue_to_store_forward(s.recent_sends, s.store_forward, peer, now);
    s.peer_records.remove(peer);
    s.discovery.routing.remove(peer);
    s.hub_peers.remove_peer(peer);
    s.admission.limiters.forget(peer);
    s.frontier_replies.forget_peer(peer);
    supervisor::mark_peer_offline(s.peer_state, peer, now);
    supervisor::drop_departed_presence(s, *ctx_.handles.node, peer);
    for (const auto& hub : s.hub_peer_sets.keys_containing(peer)) s.hub_peer_sets.remove(hub, peer);
    departure = s.forget_peer(peer, now);
    s.unregister_connection(peer, connection_id_);
    // A ban removed the sender already, so the unregistering above found nothing to clear.
    s.calls.remove_peer(peer);
    s.admission.on_link_end(peer, s.connections.size());
    s.media_roots.relay_static_media_roots.erase(peer);
    link_line(spdlog::level::info, "peer disconnected", "peer disconnected {}",
              log::kv("peer", hex(peer)));
  });
  if (!registered) co_return;
  // Circuits relayed for the peer are closed at their other ends, and routes asked through it
  // count as refused.
  const bool relay_changed = !departure.relay_closes.empty() || !departure.lost_routes.empty();
  co_await supervisor::settle_departure(std::move(departure), ctx_.handles.events);
  if (relay_changed)
    co_await supervisor::publish_relay_stats(*ctx_.handles.shared, ctx_.handles.events, now_ms());
  {
    NodeEvent ev = NodeEvent::PresenceChanged{peer, net::PresenceStatus::Offline, std::nullopt};
    co_await event(std::move(ev));
  }
  {
    NodeEvent ev = NodeEvent::PeerDisconnected{peer};
    co_await event(std::move(ev));
  }
}

asio::awaitable<std::expected<void, std::string>> Connection::run() {
  advertised_ = ctx_.handles.advertised.borrow();
  relay_flag_ = ctx_.handles.relay.borrow();
  is_pipe_ = ctx_.link.kind == supervisor::LinkTransport::Pipe;
  is_tls_ = ctx_.link.kind != supervisor::LinkTransport::Quic;
  remote_ = ctx_.link.remote.to_string();
  while (connection_id_ == 0) {
    std::array<std::uint8_t, 8> bytes{};
    core::os_random_bytes(bytes);
    for (auto b : bytes) connection_id_ = (connection_id_ << 8) | b;
  }
  loop_time_ = now_ms();
  if (ctx_.outbound) {
    auto& node = *ctx_.handles.node;
    const auto& keys = node.identity_keys();
    net::HelloPayload payload;
    if (ctx_.expected_peer)
      payload.shared_hubs = app::hubs_of_active_member(node, *ctx_.expected_peer);
    auto start = crypto::handshake_initiate(keys.signing_key, keys.encryption_secret,
                                            keys.encryption_public, ctx_.link.own_certificate_hash);
    payload.node_id = ctx_.handles.local_id;
    payload.capabilities = own_capabilities();
    if (advertised_.port != 0) payload.advertised_addr = advertised_;
    payload.candidates = own_candidates();
    payload.binding = start.binding;
    net::PeerMessage hello = net::PeerMessage::Hello{std::move(payload)};
    auto sent = co_await net::tcp_send_message(ctx_.link.link, hello);
    if (!sent) co_return Fail(sent.error().display());
    outbound_ = std::move(start.pending);
  }

  auto [read, write] = net::split_tls_stream(std::move(ctx_.link.link));
  read_.emplace(std::move(read));
  // Its unfinished frames count against the node's budget, which may close it from another
  // link's read.
  if (ctx_.handles.frame_budget)
    read_->set_frame_hold(
        ctx_.handles.frame_budget->open([half = net::LinkHalf(*read_), executor = executor_] {
          asio::post(executor, [half] { half.close(); });
        }));
  writer_ = std::make_shared<Writer>(executor_, std::move(write));
  if (ctx_.outbound) writer_->open_gate();
  auto [tx, rx] = supervisor::make_channel<net::PeerMessage>(executor_, settings_.outbound_queue);
  queue_tx_ = std::move(tx);
  queue_rx_ = std::make_shared<supervisor::ChannelReceiver<net::PeerMessage>>(std::move(rx));
  join_ = ctx_.join;
  asio::co_spawn(executor_, run_connection_writer(remote_, queue_rx_, writer_), asio::detached);

  dog_->last_frame = Clock::now();
  dog_->handshake_due = dog_->last_frame + settings_.handshake_deadline;
  asio::co_spawn(executor_, run_watchdog(dog_, settings_, remote_, *read_), asio::detached);
  // A newer link that takes this one's place before its Hello ends it, as the deadline would.
  if (ctx_.link.hello)
    ctx_.link.hello->evicted->arm([dog = dog_, executor = executor_] {
      asio::post(executor, [dog] {
        if (dog->identified || dog->stopped || dog->fired) return;
        dog->evicted = true;
        dog->handshake_due = Clock::now();
        dog->timer.cancel();
      });
    });
  if (!ctx_.outbound) {
    const auto& keys = ctx_.handles.node->identity_keys();
    prepared_.emplace(crypto::handshake_prepare_response(keys.signing_key, keys.encryption_public,
                                                         ctx_.link.own_certificate_hash));
  }

  for (;;) {
    const std::size_t limit = peer_ ? net::kMaxFrameSize : settings_.unidentified_frame_limit;
    auto received = co_await net::recv_message(*read_, limit);
    if (!received) {
      if (!dog_->fired)
        slog()->debug("connection closed {} {}", log::kv("remote", remote_),
                      log::kv("error", received.error().display()));
      break;
    }
    // The time, the node's address and relay flag as they are when this message is handled.
    loop_time_ = now_ms();
    advertised_ = ctx_.handles.advertised.borrow();
    relay_flag_ = ctx_.handles.relay.borrow();
    dog_->last_frame = Clock::now();
    const std::size_t tag = received->tag();
    Turn turn = Turn::Continue;
    if (!peer_) {
      turn = co_await before_handshake(*received);
    } else {
      bool banned = false;
      if (!admit(*received, banned)) {
        if (banned) break;
        continue;
      }
      slog()->debug("recv {} {}", log::kv("remote", remote_), log::kv("kind", tag));
      if (settings_.delay_inbound)
        if (const auto wait = settings_.delay_inbound(*received); wait.count() > 0) {
          asio::steady_timer delay(executor_, wait);
          co_await delay.async_wait(net::use_tuple);
        }
      turn = co_await dispatch(std::move(*received));
    }
    if (turn == Turn::End || banned_ || (chat_ && chat_->banned)) break;
  }
  co_await teardown();
  if (outbound_) outbound_.reset();
  prepared_.reset();
  if (reply_error_) co_return Fail(*reply_error_);
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> handle_connection(
    supervisor::ConnectionContext context, HandlerSettings settings) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (context.link.executor) executor = context.link.executor;
  Connection connection(std::move(context), settings, executor);
  co_return co_await connection.run();
}

supervisor::ConnectionHandler make_connection_handler(HandlerSettings settings) {
  return [settings](supervisor::ConnectionContext context) {
    return handle_connection(std::move(context), settings);
  };
}

}  // namespace vovere::peer
