/*
 * Carries commands and media to the supervisor and keeps the state its links share. The senders
 * post into a channel that may be full or closed, and sum up drops in atomics so that the log gets
 * one line per interval. DiscoveryTables matches answers to asks: asked records, take_answer uses
 * up an ask, was_asked merely looks. SupervisorShared maps a peer to its current link, so
 * register_connection must come before send_direct can reach the peer. These two types take no
 * lock themselves; callers on several threads must hold one.
 */
#include "supervisor/state.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/log.hpp"

namespace vovere::supervisor {

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string_view transport_kind_name(LinkTransport transport) {
  return transport == LinkTransport::Quic ? "Quic" : "Tcp";
}

// A pipe counts as a relay path whatever its own path field says.
storage::PeerPathKind link_path(const AcceptedConnection& link) {
  return link.kind == LinkTransport::Pipe ? storage::PeerPathKind::Relay : link.path;
}

// ---- CommandSender ----

namespace {
constexpr std::int64_t kDropWarnIntervalNs = 1'000'000'000;

// The steady clock does not jump when the system time is set, so the log intervals hold.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The counters sit behind a shared pointer, so copies of a sender add to the same totals and share
// one warning interval.
CommandSender::CommandSender(ChannelSender<SupervisorCommand> channel)
    : channel_(std::move(channel)), drops_(std::make_shared<Drops>()) {}

PostResult CommandSender::try_post(SupervisorCommand command) const {
  // The tag is read first because the command is moved into the channel and cannot be asked
  // afterwards.
  const std::uint8_t tag = command.tag();
  const PostResult result = channel_.try_send(std::move(command));
  if (result != PostResult::Posted) count_drop(tag, result);
  return result;
}

// Differs from try_post in that a full channel is not counted as a drop, but left to the caller to
// handle. The command is taken by value, so a caller that wants to try again needs its own copy.
PostResult CommandSender::try_post_kept(SupervisorCommand command) const {
  const std::uint8_t tag = command.tag();
  const PostResult result = channel_.try_send(std::move(command));
  if (result == PostResult::Closed) count_drop(tag, result);
  return result;
}

// Waits for room instead of failing on a full channel, so a false result is counted as a closed
// one.
asio::awaitable<bool> CommandSender::post(SupervisorCommand command) const {
  const std::uint8_t tag = command.tag();
  const bool queued = co_await channel_.send(std::move(command));
  if (!queued) count_drop(tag, PostResult::Closed);
  co_return queued;
}

// Counts a lost command and warns at most once per interval. Example: a first drop warns with 1;
// drops 0.3 s and 0.6 s later are just counted; one at 1.1 s warns with 3.
void CommandSender::count_drop(std::uint8_t tag, PostResult result) const {
  if (!drops_) return;
  drops_->count.fetch_add(1);
  // A closed channel means the supervisor is gone: the command is dropped without a word.
  if (result == PostResult::Closed) return;
  drops_->unreported.fetch_add(1);
  const std::int64_t now = steady_ns();
  std::int64_t last = drops_->last_warn_ns.load();
  // The smallest value stands for "not warned yet". It is tested first because subtracting it from
  // the time would overflow.
  if (last != std::numeric_limits<std::int64_t>::min() && now - last < kDropWarnIntervalNs) return;
  // When several threads get here together, one wins the exchange and logs. The losers leave their
  // drops in `unreported` for whichever warning comes next.
  if (!drops_->last_warn_ns.compare_exchange_strong(last, now)) return;
  const std::uint64_t dropped = drops_->unreported.exchange(0);
  log::get("vovere::supervisor")
      ->warn("command not queued {} {} {} {}", log::kv("tag", static_cast<unsigned>(tag)),
             log::kv("command", SupervisorCommand::tag_name(tag)),
             log::kv("reason", std::string_view("full")), log::kv("dropped", dropped));
}

// ---- MediaSender ----

MediaSender::MediaSender(ChannelSender<SupervisorCommand> channel, Clock clock)
    : channel_(std::move(channel)),
      drops_(std::make_shared<Drops>()),
      clock_(clock ? std::move(clock) : Clock(steady_ns)) {}

PostResult MediaSender::try_post(SupervisorCommand::SendVoiceFrame frame) const {
  return post(SupervisorCommand(std::move(frame)));
}

PostResult MediaSender::try_post(SupervisorCommand::SendVideoFragment fragment) const {
  return post(SupervisorCommand(std::move(fragment)));
}

PostResult MediaSender::try_post(SupervisorCommand::SendScreenShareFragment fragment) const {
  return post(SupervisorCommand(std::move(fragment)));
}

// Media is dropped when the channel is full, not waited for. A closed channel is returned without
// being counted, and drops are logged at debug level with the same interval scheme as count_drop.
// The time comes from `clock_`, so a caller can supply its own.
PostResult MediaSender::post(SupervisorCommand command) const {
  const std::string_view name = command.name();
  const PostResult result = channel_.try_send(std::move(command));
  if (result != PostResult::Full || !drops_) return result;
  drops_->count.fetch_add(1);
  drops_->unreported.fetch_add(1);
  const std::int64_t now = clock_();
  std::int64_t last = drops_->last_log_ns.load();
  if (last != std::numeric_limits<std::int64_t>::min() && now - last < kLogIntervalNs)
    return result;
  if (!drops_->last_log_ns.compare_exchange_strong(last, now)) return result;
  const std::uint64_t dropped = drops_->unreported.exchange(0);
  log::get("vovere::supervisor")
      ->debug("media command not queued {} {}", log::kv("command", name),
              log::kv("dropped", dropped));
  return result;
}

// ---- DiscoveryTables ----

void DiscoveryTables::asked(const PeerId& peer, const core::Id32& key, std::uint64_t now_ms) {
  // An ask for a key is recorded twice: as an open ask of kind Value, which take_answer uses up,
  // and under its key, which was_asked reads. Asking again for the same key renews its time.
  asked(peer, Ask::Value, now_ms);
  asked_keys[{peer, key}] = now_ms;
  if (asked_keys.size() <= kAskedKept) return;
  // Expired entries go first; the loop below then removes the oldest until the cap holds. The
  // first comparison keeps the unsigned subtraction from wrapping: with now 100 and an entry at
  // 200, the difference would be huge and look expired.
  std::erase_if(asked_keys, [&](const auto& entry) {
    return now_ms >= entry.second && now_ms - entry.second >= kAskedForMs;
  });
  while (asked_keys.size() > kAskedKept) {
    auto oldest =
        std::min_element(asked_keys.begin(), asked_keys.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    asked_keys.erase(oldest);
  }
}

void DiscoveryTables::asked(const PeerId& peer, Ask kind, std::uint64_t now_ms) {
  const auto stale = [&](const OpenAsks& open) {
    return !(now_ms >= open.last && now_ms - open.last < kAskedForMs);
  };
  auto& open = open_asks[{peer, kind}];
  // Asks that have expired no longer entitle the peer to answers, so the count starts again from
  // zero. Otherwise it grows by one up to the cap, and the new time extends the life of the
  // earlier asks too.
  if (stale(open)) open.count = 0;
  open.count = std::min(open.count + 1, kMostOpenAsks);
  open.last = now_ms;
  if (open_asks.size() <= kAskedKept) return;
  std::erase_if(open_asks, [&](const auto& entry) { return stale(entry.second); });
  while (open_asks.size() > kAskedKept) {
    auto oldest = std::min_element(open_asks.begin(), open_asks.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    open_asks.erase(oldest);
  }
}

// Each accepted answer uses up one ask. With a count of 2, two answers in time return true, the
// second removes the entry, and a third returns false. An expired entry is removed without
// accepting the answer.
bool DiscoveryTables::take_answer(const PeerId& peer, Ask kind, std::uint64_t now_ms) {
  auto it = open_asks.find({peer, kind});
  if (it == open_asks.end()) return false;
  auto& open = it->second;
  const bool due = open.count > 0 && now_ms >= open.last && now_ms - open.last < kAskedForMs;
  if (due) --open.count;
  if (open.count == 0 || !due) open_asks.erase(it);
  return due;
}

bool DiscoveryTables::was_asked(const PeerId& peer, const std::optional<core::Id32>& key,
                                std::uint64_t now_ms) const {
  const auto fresh = [&](std::uint64_t at) { return now_ms >= at && now_ms - at < kAskedForMs; };
  if (key) {
    auto it = asked_keys.find({peer, *key});
    return it != asked_keys.end() && fresh(it->second);
  }
  // The map is ordered by peer first, so one peer's keys lie side by side and the walk can stop at
  // the first entry of another peer. Without a key, one fresh ask is enough.
  for (auto it = asked_keys.lower_bound({peer, core::Id32{}});
       it != asked_keys.end() && it->first.first == peer; ++it)
    if (fresh(it->second)) return true;
  return false;
}

// ---- SupervisorShared ----

SupervisorShared::Refusal SupervisorShared::refuse_input(const PeerId& peer, std::string_view kind,
                                                         std::uint64_t now, bool counts) {
  Refusal out;
  // The note and the penalty are independent. An input may be penalized while its warning is held
  // back, and with `counts` false the peer can get a note but no penalty or ban.
  if (auto held_back = admission.warnings.admit(peer, kind, now))
    out.note = suppressed_note(*held_back);
  if (!counts) return out;
  admission.scores.penalize(peer);
  out.banned = ban_if_due(peer);
  return out;
}

// Drops the peer's connection entry without comparing link ids, unlike unregister_connection,
// because a ban concerns the peer and not one link.
bool SupervisorShared::ban_if_due(const PeerId& peer) {
  if (!admission.scores.is_banned(peer)) return false;
  log::get("vovere::supervisor")->warn("banning peer {}", log::kv("peer", core::to_hex(peer)));
  peer_records.remove(peer);
  hub_peers.remove_peer(peer);
  connections.erase(peer);
  return true;
}

SupervisorShared::SupervisorShared(PeerId local, storage::StoreForwardCache cache,
                                   storage::PendingDirectMessages pending, std::uint64_t now_ms)
    : local_id(local), store_forward(std::move(cache)) {
  discovery.local_id = local;
  discovery.routing = net::discovery::DhtRoutingTable(local);
  discovery.records = net::discovery::DhtRecordStore(local);
  direct.pending = std::move(pending);
  own_presence.time_ms = now_ms;
}

void SupervisorShared::register_connection(const PeerId& peer, std::uint64_t link_id,
                                           ChannelSender<net::PeerMessage> sender) {
  // A newer link of the same peer takes the place of the older one.
  connections.insert_or_assign(peer, ConnectionEntry{link_id, std::move(sender)});
}

bool SupervisorShared::unregister_connection(const PeerId& peer, std::uint64_t link_id) {
  auto it = connections.find(peer);
  // The id check protects a replacement link. If link 7 was replaced by link 8, the late teardown
  // of 7 finds id 8, returns false and leaves the connection and its calls alone.
  if (it == connections.end() || it->second.link_id != link_id) return false;
  connections.erase(it);
  calls.remove_peer(peer);
  return true;
}

std::vector<PeerId> SupervisorShared::connected_peers() const {
  std::vector<PeerId> out;
  out.reserve(connections.size());
  for (const auto& [peer, entry] : connections) out.push_back(peer);
  return out;
}

bool SupervisorShared::send_direct(const PeerId& peer, net::PeerMessage message,
                                   std::uint64_t now_ms) {
  auto it = connections.find(peer);
  if (it == connections.end()) return false;
  // The fields are copied out before the message is moved into the channel. Channel messages are
  // the one kind remembered here.
  std::optional<storage::HeldMessage> held;
  if (const auto* channel = message.get_if<net::PeerMessage::ChannelMessage>()) {
    held = storage::HeldMessage{.message_id = channel->message_id,
                                .recipient = peer,
                                .hub_id = channel->hub_id,
                                .channel_id = channel->channel_id,
                                .content = channel->ciphertext,
                                .sender = channel->sender,
                                .index = channel->counter,
                                .signature = channel->signature,
                                .stored_at = now_ms / 1000,
                                .ttl_secs = storage::kOfflineTtlSecs};
  }
  // A full or closed channel returns false and nothing is remembered, so recent sends hold
  // messages that were really queued. Queued does not mean delivered.
  if (it->second.sender.try_send(std::move(message)) != PostResult::Posted) return false;
  if (held) push_recent_send(recent_sends, peer, now_ms, std::move(*held));
  return true;
}

// Keeps the list in order of first insertion: a known address keeps its place, and a new one
// pushes out the front entry when the list is full.
void remember_own_address(std::vector<core::SocketAddr>& list, const core::SocketAddr& address) {
  if (std::find(list.begin(), list.end(), address) != list.end()) return;
  if (list.size() >= kMaxOwnAddresses) list.erase(list.begin());
  list.push_back(address);
}

}  // namespace vovere::supervisor
