#pragma once
// The supervisor's records: its start-up configuration and settings, the links handed to it,
// the command sender, and the shared network state behind one lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/node.hpp"
#include "app/pending_direct.hpp"
#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "core/socket_addr.hpp"
#include "crypto/identity.hpp"
#include "crypto/media_keys.hpp"
#include "events/peer_key_index.hpp"
#include "net/discovery/dht.hpp"
#include "net/frame_budget.hpp"
#include "net/peer_link.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/relay/blob_download.hpp"
#include "net/relay/circuit_table.hpp"
#include "net/relay/offered_manifests.hpp"
#include "net/tls/accept_limits.hpp"
#include "net/tls/certificate.hpp"
#include "net/wire/peer_message.hpp"
#include "storage/store_forward.hpp"
#include "supervisor/admission.hpp"
#include "supervisor/arms/calls.hpp"
#include "supervisor/circuit_routes.hpp"
#include "supervisor/commands.hpp"
#include "supervisor/frontier_throttle.hpp"
#include "supervisor/peer_table.hpp"
#include "supervisor/rendezvous_endpoints.hpp"
#include "supervisor/runtime.hpp"
#include "supervisor/seen_sets.hpp"
#include "supervisor/store_forward_caching.hpp"

namespace vovere::supervisor {

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// Timings and limits, at their normal values; tests shorten them.
struct SupervisorSettings {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds member_pass{30'000};
  // How long after construction the first links wait for address discovery.
  std::chrono::milliseconds gate{1000};
  std::uint64_t away_threshold_ms = 300'000;
  std::uint16_t lan_port = 19384;
  // Time a TCP client has to finish its TLS handshake (the QUIC idle time-out), and how many
  // handshakes may be pending at once (the QUIC endpoint's pending-incoming limit).
  net::AcceptLimits tcp_accept;
  // TCP links that finished TLS and have not sent their Hello yet (the handler's handshake
  // deadline bounds their time): how many at once, in total and from one address.
  net::AcceptLimits hello_wait{std::chrono::milliseconds{40'000}, 256, 16};
  // Identified links from one address at most (the handshake refuses more).
  std::size_t identified_per_address = 16;
  // Bytes held in unfinished frames over every link of the node.
  std::size_t frame_budget = net::kDefaultFrameBudget;
  // Accept failures back off from the first to the last delay.
  std::chrono::milliseconds accept_backoff_first{100};
  std::chrono::milliseconds accept_backoff_last{1000};
  net::QuicSettings quic;
  // The relay's per-sender forward budget and per-circuit ceiling.
  RelayForwardSettings relay_forward;
  app::Clock clock = app::system_clock_ms;
  EnvLookup env = process_env;
};

struct SupervisorConfig {
  std::filesystem::path data_dir;
  // Overwritten with zeros by construction once used.
  std::string identity_password;
  std::optional<crypto::RecoveryImport> recovery_import;
  core::SocketAddr listen_addr;
  // An unspecified IP counts as not configured; port 0 stands for the bound port.
  std::optional<core::SocketAddr> advertise_addr;
  // Raised (true) to stop the node.
  WatchReceiver<bool> shutdown;
  SupervisorSettings settings;
};

// How a link was made.
enum class LinkTransport : std::uint8_t { Quic, Tcp, Pipe };
// "Quic" for QUIC links, "Tcp" for the others.
std::string_view transport_kind_name(LinkTransport transport);

// An established link as the accept tasks and the dialers hand it on.
// An accepted link's place among the links waiting for their Hello; the handler gives it
// up once the Hello is handled. When a newer link takes it, `evicted` fires: the handler arms
// it with the step that closes the link.
struct HelloPlace {
  // Kept alive by the place: a link can outlive the supervisor that accepted it. Declared
  // first, so it goes after the ticket.
  std::shared_ptr<net::HandshakeGate> gate;
  net::HandshakeGate::Ticket ticket;
  std::shared_ptr<net::EvictionSlot> evicted;
};

struct AcceptedConnection {
  LinkTransport kind = LinkTransport::Tcp;
  net::PeerLink link;
  core::SocketAddr remote;
  net::CertificateHash peer_certificate_hash{};
  net::CertificateHash own_certificate_hash{};
  // Where the link's coroutines run (its strand, or the QUIC endpoint's executor).
  asio::any_io_executor executor;
  // Inbound links only.
  std::shared_ptr<HelloPlace> hello{};
  // How the link was made: set by the dial that made it; an accepted link is direct.
  storage::PeerPathKind path = storage::PeerPathKind::Direct;
};

// The path a link reports: a rendezvous pipe is relayed whatever found the peer.
storage::PeerPathKind link_path(const AcceptedConnection& link);

// A socket as the TCP listener accepted it (or the accept failure), on its own strand.
struct TcpArrival {
  std::optional<asio::ip::tcp::socket> socket;
  std::error_code error;
  core::SocketAddr remote;
  asio::any_io_executor executor;
};

using LinkPtr = std::shared_ptr<AcceptedConnection>;

// The outcomes of the connection-establishment tasks, handed to the reconnect cascade. Each
// carries a link, or (link null) the error text of the failure.
// A hub member's reconnect race.
struct MemberResult {
  PeerId peer{};
  std::vector<core::SocketAddr> addresses;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  LinkPtr link;
  std::string error;
};

// A race to one address the user or the system asked for.
struct DirectResult {
  core::SocketAddr addr;
  std::optional<PeerId> expected_peer;
  bool fallbacks = false;
  LinkPtr link;
  std::string error;
  // A dial to a DHT record's publisher: its retries end with the record.
  bool while_record_lives = false;
  // The dial's path, kept for its retries.
  storage::PeerPathKind path = storage::PeerPathKind::Direct;
};

// A pipe dial, as the knocking side (`initiator`) or the answering side.
struct PipeResult {
  PeerId peer{};
  std::optional<PendingJoin> join;
  bool initiator = false;
  LinkPtr link;
  std::string error;
};

using EstablishResult = std::variant<MemberResult, DirectResult, PipeResult>;

// Posting commands: try_post never waits and says whether the command was queued; post
// waits for room. A command that was not queued is counted and warned about (rate-limited,
// with its tag).
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(ChannelSender<SupervisorCommand> channel);

  PostResult try_post(SupervisorCommand command) const;
  // For a caller that keeps a command it could not post and offers it again: a full channel
  // is neither counted nor warned about (a closed one is a drop).
  PostResult try_post_kept(SupervisorCommand command) const;
  asio::awaitable<bool> post(SupervisorCommand command) const;
  // The supervisor is gone: nothing posted now is ever taken.
  bool is_closed() const { return channel_.is_closed(); }
  // Commands dropped since the channel was made, by every copy of this sender.
  std::uint64_t dropped() const { return drops_ ? drops_->count.load() : 0; }

 private:
  struct Drops {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> last_warn_ns{std::numeric_limits<std::int64_t>::min()};
    std::atomic<std::uint64_t> unreported{0};
  };
  void count_drop(std::uint8_t tag, PostResult result) const;
  ChannelSender<SupervisorCommand> channel_;
  std::shared_ptr<Drops> drops_;
};

// The media channel's sender: voice frames and video fragments only. An item that finds the
// channel full is dropped and counted; the debug line "media command not queued" comes at most
// once per 10 s.
class MediaSender {
 public:
  // Steady nanoseconds, for the log's spacing.
  using Clock = std::function<std::int64_t()>;
  static constexpr std::int64_t kLogIntervalNs = 10'000'000'000;

  MediaSender() = default;
  explicit MediaSender(ChannelSender<SupervisorCommand> channel, Clock clock = {});

  PostResult try_post(SupervisorCommand::SendVoiceFrame frame) const;
  PostResult try_post(SupervisorCommand::SendVideoFragment fragment) const;
  PostResult try_post(SupervisorCommand::SendScreenShareFragment fragment) const;
  // Items dropped because the channel was full, by every copy of this sender.
  std::uint64_t dropped() const { return drops_ ? drops_->count.load() : 0; }
  // False for a sender made without a channel.
  explicit operator bool() const { return static_cast<bool>(channel_); }

 private:
  struct Drops {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> last_log_ns{std::numeric_limits<std::int64_t>::min()};
    std::atomic<std::uint64_t> unreported{0};
  };
  PostResult post(SupervisorCommand command) const;
  ChannelSender<SupervisorCommand> channel_;
  std::shared_ptr<Drops> drops_;
  Clock clock_;
};

// A link's outbound queue as registered for its peer.
struct ConnectionEntry {
  std::uint64_t link_id = 0;
  ChannelSender<net::PeerMessage> sender;
};

struct OwnPresence {
  net::PresenceStatus status = net::PresenceStatus::Online;
  std::optional<std::string> text;
  std::uint64_t time_ms = 0;
};

// Tables of discovery and NAT traversal (DHT routing and records, hole punching).
struct DiscoveryTables {
  static constexpr std::size_t kDhtBuckets = 256;
  static constexpr std::size_t kDhtBucketSize = 20;
  static constexpr std::uint64_t kHolePunchTimeoutMs = 10'000;
  PeerId local_id{};
  // Both keyed by the node's own id once the shared state is built.
  net::discovery::DhtRoutingTable routing{PeerId{}};
  net::discovery::DhtRecordStore records{PeerId{}};

  // The FindValue keys this node sent to each peer and when (Unix ms): a Value is an answer
  // only to one of them, for kAskedForMs. At most kAskedKept, the oldest go first.
  static constexpr std::size_t kAskedKept = 4096;
  static constexpr std::uint64_t kAskedForMs = 30'000;
  // Also counts one open Value ask of the peer.
  void asked(const PeerId& peer, const core::Id32& key, std::uint64_t now_ms);
  // Whether `key` (or, without one, any key) was asked of `peer` within kAskedForMs.
  [[nodiscard]] bool was_asked(const PeerId& peer, const std::optional<core::Id32>& key,
                               std::uint64_t now_ms) const;
  std::map<std::pair<PeerId, core::Id32>, std::uint64_t> asked_keys;

  // The answers a request of this node asks for, by kind: a Value to a FindValue, a StoreAck
  // to a Store, Nodes to a FindNode, a DhtPong to a DhtPing.
  enum class Ask : std::uint8_t { Value, Store, Nodes, Pong };
  // One more answer of `kind` is due from `peer`; the count lives kAskedForMs from the latest
  // ask, at most kMostOpenAsks per peer and kind, and kAskedKept peers and kinds.
  static constexpr std::uint32_t kMostOpenAsks = 64;
  void asked(const PeerId& peer, Ask kind, std::uint64_t now_ms);
  // True when an answer of `kind` was due from `peer`, which takes it: one ask, one answer.
  [[nodiscard]] bool take_answer(const PeerId& peer, Ask kind, std::uint64_t now_ms);
  struct OpenAsks {
    std::uint32_t count = 0;
    std::uint64_t last = 0;
  };
  std::map<std::pair<PeerId, Ask>, OpenAsks> open_asks;
};

// A payload waiting for a relay route to its target, with the hub that seals it.
struct QueuedRelayPayload {
  net::PeerMessage message;
  std::optional<HubId> hub;
};
inline constexpr std::size_t kMaxQueuedRelayPayloads = 16;

// A peer-sealed payload that arrived on a route before the sender's identity key: held, as a
// queued payload is, until the key arrives with the sender's join or kRelayRequestExpiryMs
// pass. At most kMaxQueuedRelayPayloads per sender, kMaxAwaitingKeyBytes in all.
struct AwaitingKeyPayload {
  std::uint64_t circuit_id = 0;
  core::Bytes payload;
  std::uint64_t at_ms = 0;
};
inline constexpr std::size_t kMaxAwaitingKeyBytes = std::size_t{4} << 20;

// A route request sent and not yet answered: its target, the relay asked and when (Unix ms).
struct PendingRouteRequest {
  PeerId target{};
  PeerId relay{};
  std::uint64_t sent_at = 0;
};

// A relay-assisted connect waiting for its answer.
struct RelayConnectAttempt {
  // The ordered relay candidates at request time; the first was asked.
  std::vector<PeerId> candidates;
  std::optional<PendingJoin> join;
  core::SocketAddr requester_addr;
  PeerId target{};
  std::uint64_t attempts = 1;
  // Unix milliseconds.
  std::uint64_t sent_at = 0;
};

// What lets a joiner seal to its inviter before it knows the inviter's keys.
struct RelayBootstrap {
  HubId hub{};
  core::Id32 invite_id{};
  core::Id32 invite_public{};
  // Unix milliseconds; a record whose expiry is not later than now is ignored.
  std::uint64_t expires_at = 0;
};
inline constexpr std::uint64_t kRelayBootstrapLifetimeMs = 86'400'000;
// Route requests and relay-assisted connects without an answer are given up after this.
inline constexpr std::uint64_t kRelayRequestExpiryMs = 30'000;

// Routes to this node that one relay link may hold open for distinct requesters, whether or
// not it ever closes them.
inline constexpr std::size_t kMaxRouteRequestersPerRelay = 64;

// Tables of relaying (circuits, routes, queues).
struct RelayTables {
  // Circuits this node carries as a relay.
  net::CircuitTable circuits{net::kMaxRelayCircuits};
  // Peers that announced relay capability in their handshake.
  core::KeyedSet<PeerId> capable_peers;
  // Open routes: target to circuit id, circuit id to its relay and to its target.
  core::KeyedMap<PeerId, std::uint64_t> routes;
  std::unordered_map<std::uint64_t, PeerId> route_relays;
  std::unordered_map<std::uint64_t, PeerId> route_targets;
  // Route requests not yet answered, by circuit id.
  std::unordered_map<std::uint64_t, PendingRouteRequest> pending_routes;
  core::KeyedMap<PeerId, std::deque<QueuedRelayPayload>> queued;
  core::KeyedMap<PeerId, std::deque<AwaitingKeyPayload>> awaiting_key;
  std::size_t awaiting_key_bytes = 0;
  std::map<std::uint64_t, RelayConnectAttempt> connect_attempts;
  // Each run starts at a random id so that requesters sharing a relay do not collide.
  std::uint64_t next_circuit_id = net::first_circuit_id();
  // Saturates at the largest value.
  std::uint64_t next_relay_request_id = 1;
  core::KeyedMap<PeerId, RelayBootstrap> bootstraps;
  // Manifests received, by blob id, while their downloads are open or waiting.
  core::KeyedMap<core::Id32, net::BlobManifest> blob_manifests;
  // Attachment downloads: at most 16 open, later manifests waiting in arrival order.
  net::BlobDownloads downloads;
  // The relay's forward budgets and settings, and the hole-punch entries of the ends.
  CircuitForwarding forwarding;
};

// Channel messages (and blob manifests) from senders not yet known as members, held while a
// sync of their hub has no answer: at most kMaxSyncHeldMessages of them together (and bytes),
// for kSyncHoldMs.
inline constexpr std::size_t kMaxSyncHeldMessages = 256;
inline constexpr std::size_t kMaxSyncHeldBytes = std::size_t{4} << 20;
inline constexpr std::uint64_t kSyncHoldMs = 30'000;
struct SyncHold {
  std::uint64_t since_ms = 0;  // Unix milliseconds
  std::vector<net::PeerMessage::ChannelMessage> held{};
  std::vector<net::BlobManifest> manifests{};
  std::size_t held_bytes = 0;

  // Keeps `message`; false when the hold is full.
  bool keep(const net::PeerMessage::ChannelMessage& message) {
    if (!make_room(message.ciphertext.size() + message.signature.size())) return false;
    held.push_back(message);
    return true;
  }
  bool keep(const net::BlobManifest& manifest) {
    if (!make_room(manifest.file_name.size() + manifest.chunk_hashes.size() * 32)) return false;
    manifests.push_back(manifest);
    return true;
  }
  // Kept kSyncHoldMs or longer before `now_ms`; a clock that went back keeps it until it
  // passes the time again.
  bool expired(std::uint64_t now_ms) const {
    return now_ms >= since_ms && now_ms - since_ms >= kSyncHoldMs;
  }

 private:
  bool make_room(std::size_t bytes) {
    if (held.size() + manifests.size() >= kMaxSyncHeldMessages ||
        held_bytes + bytes > kMaxSyncHeldBytes)
      return false;
    held_bytes += bytes;
    return true;
  }
};

// Hub joins waiting for a link.
struct JoinTables {
  core::KeyedMap<PeerId, PendingJoin> pending_joins;
  // The first messages of a hub this node joined, from the inviter on any of its links or
  // routes while the join's sync from it has no answer. By inviter and hub; made only by this
  // node's own accepted joins.
  std::map<std::pair<PeerId, HubId>, SyncHold> sync_holds;
};

// What forgetting a peer closed, for the caller to act on once the lock is released.
struct PeerDeparture {
  // RelayClose messages owed to the other end of each circuit this node relayed for the peer.
  std::vector<std::pair<ChannelSender<net::PeerMessage>, std::uint64_t>> relay_closes;
  // Armed joins whose route request went through the departed relay; each is reported as
  // NodeEvent::HubJoinRejected "relay route rejected".
  std::vector<std::pair<PeerId, PendingJoin>> rejected_joins;
  // Targets whose route or pending request through the peer went away.
  std::vector<PeerId> lost_routes;
};

inline constexpr std::size_t kRecentSendLimit = kRecentSendsPerPeer;
inline constexpr std::uint64_t kRequeueWindowMs = kRecentSendRequeueMs;

// The per-peer network bookkeeping shared by the loop, the command arms and every link task.
struct SupervisorShared {
  explicit SupervisorShared(PeerId local_id, storage::StoreForwardCache cache = {},
                            storage::PendingDirectMessages pending = {}, std::uint64_t now_ms = 0);

  PeerId local_id{};
  // Rate limiters (5 a second, burst 30; media 2000, burst 4000), the DHT and relay request
  // limiters with their abusive sets, and the peer scores (ban threshold -50).
  PeerAdmission admission;
  // Keys are the connected peers.
  core::KeyedMap<PeerId, ConnectionEntry> connections;
  // Online peers whose presence record stays unrefreshed longer than this turn idle.
  std::uint64_t away_threshold_ms = 300'000;
  DiscoveryTables discovery;
  RelayTables relay;
  JoinTables joins;
  RecentSendQueues recent_sends;
  events::PeerKeyIndex hub_peers;
  storage::StoreForwardCache store_forward;
  // Peer to current link id, link id to sessions, and the pending direct messages with their
  // change counter.
  app::DirectMessageState direct;
  crypto::MediaRootTables media_roots;
  OwnPresence own_presence;
  // Own addresses learned at run time (STUN, UPnP).
  std::vector<core::SocketAddr> own_addresses;
  // The peers that joined each call; a peer leaves it with its link and on DisconnectPeer.
  CallParticipants calls;
  // The manifests of the files this node shared, by blob id, the newest kept (the blob
  // handler answers from it); apart from the received ones, whose limit counts only them.
  net::OfferedManifests offered_manifests;
  // The handled channel message ids and update ids.
  SeenSets seen_ids;

  // ---- written by the connection handler ----
  // The identified peers' records (at most 128).
  PeerTable peer_records;
  // Presence as each peer announced it (refreshed by its traffic, idle after the away
  // threshold), and the typing table.
  PresenceState peer_state;
  // Hub to its subscribed peers.
  IdSetMap hub_peer_sets;
  // Remote addresses of links that turned out to reach this node itself.
  std::vector<core::SocketAddr> known_own_addresses;
  // When a frontier last went to each peer for each hub in reply to its own.
  FrontierReplyThrottle frontier_replies;

  // Registers the link's queue for its peer; a newer link replaces the older one.
  void register_connection(const PeerId& peer, std::uint64_t link_id,
                           ChannelSender<net::PeerMessage> sender);
  // Removes the peer's queue only when it still belongs to `link_id`; true when removed.
  bool unregister_connection(const PeerId& peer, std::uint64_t link_id);
  std::vector<PeerId> connected_peers() const;
  // Queues the message on the peer's link; a channel message also goes on the peer's
  // recent-send queue (the oldest entries leave beyond kRecentSendLimit). False when the
  // peer has no link or its queue is full or closed.
  bool send_direct(const PeerId& peer, net::PeerMessage message, std::uint64_t now_ms);

  // Refusals of a peer's input, every kind through this one path. Its warning is held back
  // when one of the same kind was logged for the peer in the last ten seconds; when `counts`
  // (the peer has no part in what it sent to) it costs the peer a penalty, and a peer then at
  // or below the ban threshold is banned: logged, its peer record, hub keys and registered
  // sender go, and its link is to end.
  struct Refusal {
    // Set when the warning is logged: what follows its text (the count held back, or nothing).
    std::optional<std::string> note;
    bool banned = false;
  };
  [[nodiscard]] Refusal refuse_input(const PeerId& peer, std::string_view kind, std::uint64_t now,
                                     bool counts);
  // The ban test after a penalty (see refuse_input); true when the link is to end.
  [[nodiscard]] bool ban_if_due(const PeerId& peer);

  // Forgets a departed peer (its link ended or it was disconnected): presence, routes and
  // circuits through it or to it, queued payloads, pending requests, limiter buckets and the
  // rest of its per-peer entries. Returns what the caller must do after releasing the lock.
  // Defined with the relay steps.
  PeerDeparture forget_peer(const PeerId& peer, std::uint64_t now_ms);
};

// The most addresses each list of own addresses keeps.
inline constexpr std::size_t kMaxOwnAddresses = 64;
// Adds `address` to a list of own addresses once; beyond kMaxOwnAddresses the oldest goes.
void remember_own_address(std::vector<core::SocketAddr>& list, const core::SocketAddr& address);

// ---- relay-table upkeep the relay and link code share ----

// After forget_peer, outside the lock: each RelayClose goes to its circuit's other end
// (without waiting; a full link drops it) and each armed join is reported as rejected.
asio::awaitable<void> settle_departure(PeerDeparture departure, ChannelSender<NodeEvent> events);

// A departed peer's offline record stays only while it shares a hub with this node. Under the
// lock, after mark_peer_offline.
void drop_departed_presence(SupervisorShared& state, app::Node& node, const PeerId& peer);

// A route requester recorded at this end leaves the peer index once no link and no route of
// this node names it. Under the lock.
void drop_route_requester(SupervisorShared& state, const PeerId& peer);

// Sends the relay counts, waiting for room; dropped when the event channel is closed.
asio::awaitable<void> publish_relay_stats(Shared<SupervisorShared>& shared,
                                          ChannelSender<NodeEvent> events, std::uint64_t now_ms);

}  // namespace vovere::supervisor
