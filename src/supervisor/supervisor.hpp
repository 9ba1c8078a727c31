#pragma once
// The node supervisor: built once per run from a SupervisorConfig (identity, database, stores,
// hubs, listeners), then driven by run(), the one loop that accepts links, executes every
// SupervisorCommand one at a time, runs the periodic passes and saves what must survive a
// restart when the shutdown watch is raised.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "app/node.hpp"
#include "core/log.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/tls/accept_limits.hpp"
#include "net/tls/tls_config.hpp"
#include "storage/db.hpp"
#include "storage/store_forward.hpp"
#include "supervisor/commands.hpp"
#include "supervisor/runtime.hpp"
#include "supervisor/seams.hpp"
#include "supervisor/state.hpp"
#include "supervisor/supervisor_life.hpp"

namespace vovere::supervisor {

inline constexpr std::size_t kCommandCapacity = 256;
// Voice frames and video fragments travel on a channel of their own, behind the commands.
inline constexpr std::size_t kMediaCapacity = 1024;
inline constexpr std::size_t kNodeEventCapacity = 256;
inline constexpr std::size_t kConnectionResultCapacity = 64;
inline constexpr std::size_t kAcceptedCapacity = 32;
inline constexpr std::size_t kMaxInviteRestarts = 8;
inline constexpr std::string_view kListenPortFile = "listen-port";

// One command arm; the command is the arm's to consume.
using CommandArm = std::function<asio::awaitable<void>(Supervisor&, SupervisorCommand&)>;

class Supervisor {
 public:
  // Builds the supervisor in its construction steps; the error is the failing step's text.
  // Runs on `executor` (a multi-threaded pool or one thread); link tasks run on strands of it.
  static asio::awaitable<std::expected<std::unique_ptr<Supervisor>, std::string>> create(
      asio::any_io_executor executor, SupervisorConfig config, SupervisorSeams seams = {});

  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

  // The receiving end of the node events, handed out once ("event_receiver called twice").
  std::expected<ChannelReceiver<NodeEvent>, std::string> event_receiver();

  // The loop, once per supervisor; returns after the shutdown sequence.
  asio::awaitable<void> run();

  // Executes the arm of the command's tag to its end.
  asio::awaitable<void> handle_command(SupervisorCommand command);
  // Replaces the arm of one tag (the arms start empty: they do nothing).
  void install_arm(std::uint8_t tag, CommandArm arm);
  // A follow-up of the supervisor's own: kept on a queue of the loop, never dropped.
  void queue_follow_up(SupervisorCommand command);
  // For an arm running in the loop: the command next in the command channel when `wanted`
  // holds for it. Another command taken to look is kept and served next, before the rest.
  std::optional<SupervisorCommand> next_command_if(const std::function<bool(const SupervisorCommand&)>& wanted);

  // Knocks for every member of every hub that is neither connected, nor banned in that hub,
  // nor a reconnect target, in ascending byte order of the ids.
  asio::awaitable<void> knock_pass(const std::vector<PeerId>& connected,
                                   const std::vector<ReconnectTarget>& targets);

  // Starts the connection task of an established link: the gate, then the handler.
  void spawn_connection_handler(AcceptedConnection link, std::optional<PeerId> expected_peer,
                                std::optional<PendingJoin> join, bool outbound);
  LinkHandles link_handles() const;

  // ---- the record ----
  const PeerId& local_id() const { return local_id_; }
  const std::shared_ptr<app::Node>& node() const { return node_; }
  storage::Database& database() { return *database_; }
  // The connection whose steps run one after another in the order queued (archive writes).
  const std::shared_ptr<KeptDatabase>& kept_database() const { return kept_database_; }
  const std::shared_ptr<net::FrameBudget>& frame_budget() const { return frame_budget_; }
  // The node's interface list, reused for 1 s by links and relay steps set up close together.
  const std::shared_ptr<net::discovery::RecentInterfaceAddrs>& interface_addrs() const {
    return interface_addrs_;
  }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<Shared<SupervisorShared>>& shared() const { return shared_; }
  const CommandSender& command_sender() const { return commands_; }
  // SendVoiceFrame, SendVideoFragment and SendScreenShareFragment; served only while no
  // command or follow-up waits.
  const MediaSender& media_sender() const { return media_; }
  const ChannelSender<NodeEvent>& event_sender() const { return events_; }
  const ChannelSender<EstablishResult>& connection_result_sender() const { return results_; }
  const SupervisorSettings& settings() const { return *settings_; }
  SupervisorSeams& seams() { return seams_; }
  // Clears the mark of a queued IdentityKeysArrived before it is handled.
  void identity_release_taken() { identity_release_queued_->store(false); }

  core::SocketAddr bind_addr() const { return bind_addr_; }
  core::SocketAddr quic_addr() const;
  core::SocketAddr advertised_addr() const { return advertised_.borrow(); }
  WatchSender<core::SocketAddr>& advertised_watch() { return advertised_; }
  bool relay() const { return relay_.borrow(); }
  // Links read the flag at each turn, for what they announce and whether they relay.
  void set_relay(bool relay) { relay_.send_if_changed(relay); }
  bool lan_discovery() const { return lan_socket_.has_value(); }
  asio::ip::udp::socket* lan_socket() { return lan_socket_ ? &*lan_socket_ : nullptr; }
  WatchSender<bool>& discovery_pending() { return discovery_pending_; }
  std::chrono::steady_clock::time_point discovery_deadline() const { return discovery_deadline_; }
  const RendezvousEndpoints& rendezvous() const { return rendezvous_; }
  void set_rendezvous(RendezvousEndpoints endpoints) { rendezvous_ = std::move(endpoints); }
  // Stops the running knock follower and starts one for the current rendezvous endpoints.
  void restart_knock_follower();
  // Detaches peers that lost their membership of these hubs, and drops each hub the local
  // identity lost (a status text, then HubsChanged).
  asio::awaitable<void> forget_hub(std::vector<HubId> hubs);
  const net::TcpTlsConfigs& tcp_configs() const { return tcp_tls_; }
  const net::QuicTlsConfigs& quic_configs() const { return quic_tls_; }
  const net::QuicEndpoint& quic_endpoint() const { return *quic_; }
  // For tasks that may outlive the supervisor.
  std::shared_ptr<const net::QuicEndpoint> shared_quic_endpoint() const { return quic_; }
  asio::any_io_executor quic_executor() const { return quic_strand_; }
  asio::any_io_executor executor() const { return executor_; }
  // The worker for blocking file work (blob store, attachments, the outbox).
  asio::any_io_executor file_executor() const { return file_pool_->get_executor(); }
  bool direct_paths_blocked() const { return direct_paths_blocked_; }
  void set_direct_paths_blocked(bool blocked) { direct_paths_blocked_ = blocked; }
  bool upnp_pinned() const { return upnp_pinned_; }
  void set_upnp_pinned(bool pinned) { upnp_pinned_ = pinned; }
  core::KeyedSet<PeerId>& reconnect_in_flight() { return reconnect_in_flight_; }
  const storage::StorageKey& storage_key() const { return storage_key_; }
  // The command arms' state (NAT punch list, dials in flight).
  const std::shared_ptr<ArmContext>& arms() const { return arm_context_; }
  // For tasks that may outlive the supervisor: it ends first thing in the destructor.
  const SupervisorHandle& life() const { return life_; }

  // Commands that were never queued because the channel was full or closed.
  std::uint64_t dropped_commands() const { return commands_.dropped(); }
  // Media items dropped because the media channel was full.
  std::uint64_t dropped_media() const { return media_.dropped(); }

 private:
  struct Parts;
  explicit Supervisor(asio::any_io_executor executor);
  friend struct Construction;

  // Loop steps.
  asio::awaitable<void> member_pass(std::uint32_t max_attempts);
  void restart_invite_signaling();
  asio::awaitable<void> tick_passes();
  asio::awaitable<void> save_held_messages();
  asio::awaitable<void> shutdown_sequence();
  void mark_away_and_expire();
  void requeue_recent_sends();
  asio::awaitable<void> wait_for_outbox_write();
  void on_quic_arrival(net::NetResult<net::QuicIncoming> arrival,
                       const ChannelSender<AcceptedConnection>& accepted);
  void on_tcp_arrival(TcpArrival arrival, const ChannelSender<AcceptedConnection>& accepted);

  SupervisorHandle life_ = std::make_shared<SupervisorLife>(*this);
  asio::any_io_executor executor_;
  asio::any_io_executor loop_strand_;
  asio::any_io_executor quic_strand_;
  asio::any_io_executor tcp_strand_;
  std::shared_ptr<const SupervisorSettings> settings_;
  SupervisorSeams seams_;

  PeerId local_id_{};
  std::filesystem::path data_dir_;
  std::shared_ptr<app::Node> node_;
  std::optional<storage::Database> database_;
  core::Id32 storage_key_{};

  std::shared_ptr<asio::ip::tcp::acceptor> tcp_;
  net::TcpTlsConfigs tcp_tls_;
  std::shared_ptr<net::QuicEndpoint> quic_;
  net::QuicTlsConfigs quic_tls_;
  core::SocketAddr bind_addr_;
  std::optional<asio::ip::udp::socket> lan_socket_;

  std::shared_ptr<Shared<SupervisorShared>> shared_;
  std::shared_ptr<Waker> waker_;
  CommandSender commands_;
  // Whether an IdentityKeysArrived command waits on the queue.
  std::shared_ptr<std::atomic<bool>> identity_release_queued_ =
      std::make_shared<std::atomic<bool>>(false);
  ChannelReceiver<SupervisorCommand> command_rx_;
  // The head of the command channel, taken by next_command_if and not wanted.
  std::optional<SupervisorCommand> held_command_;
  MediaSender media_;
  ChannelReceiver<SupervisorCommand> media_rx_;
  ChannelSender<NodeEvent> events_;
  std::optional<ChannelReceiver<NodeEvent>> event_rx_;
  ChannelSender<EstablishResult> results_;
  std::optional<ChannelReceiver<EstablishResult>> results_rx_;
  WatchReceiver<bool> shutdown_;
  WatchSender<bool> discovery_pending_{false};
  WatchSender<core::SocketAddr> advertised_{core::SocketAddr{}};
  WatchSender<bool> relay_{false};
  std::chrono::steady_clock::time_point discovery_deadline_;
  std::chrono::steady_clock::time_point last_member_pass_;
  RendezvousEndpoints rendezvous_;
  std::function<void()> stop_knock_follower_;
  bool upnp_pinned_ = false;
  bool direct_paths_blocked_ = false;
  core::KeyedSet<PeerId> reconnect_in_flight_;
  std::shared_ptr<std::atomic<std::uint64_t>> link_ids_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<KeptDatabase> kept_database_;
  std::shared_ptr<net::discovery::RecentInterfaceAddrs> interface_addrs_ =
      std::make_shared<net::discovery::RecentInterfaceAddrs>();
  std::shared_ptr<net::FrameBudget> frame_budget_;
  // The node's per-connection lines that a flood would repeat.
  std::shared_ptr<log::LineThrottle> lines_ = std::make_shared<log::LineThrottle>();

  std::array<CommandArm, SupervisorCommand::kVariantCount> arms_;
  std::shared_ptr<ArmContext> arm_context_;
  std::deque<SupervisorCommand> follow_ups_;
  storage::HeldMessageSaver saver_;
  // The outbox is written on this thread, one write at a time.
  std::unique_ptr<asio::thread_pool> file_pool_ = std::make_unique<asio::thread_pool>(1);
  std::shared_ptr<std::atomic<bool>> write_in_flight_ = std::make_shared<std::atomic<bool>>(false);
  // TLS handshakes in flight on accepted TCP sockets; the accept tasks share it.
  std::shared_ptr<net::HandshakeGate> tcp_gate_ = std::make_shared<net::HandshakeGate>();
  // TCP links between the end of TLS and their Hello.
  std::shared_ptr<net::HandshakeGate> hello_gate_ = std::make_shared<net::HandshakeGate>();
};

}  // namespace vovere::supervisor
