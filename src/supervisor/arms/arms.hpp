#pragma once
// The command arms: what each SupervisorCommand does. install_command_arms puts them into the
// supervisor's dispatch. Whatever dials, knocks or relays is reached through ArmSeams, so the
// arms run (and are tested) before those subsystems exist.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "core/socket_addr.hpp"
#include "supervisor/commands.hpp"
#include "supervisor/state.hpp"
#include "supervisor/supervisor_life.hpp"

namespace vovere::supervisor {

class Supervisor;

inline constexpr std::size_t kMaxDialTasks = 64;
inline constexpr std::chrono::seconds kPunchInterval{2};
inline constexpr std::chrono::seconds kPunchWindow{60};

// One entry of the NAT punch list.
struct NatPunchEntry {
  std::vector<core::SocketAddr> addresses;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_attempt;
  core::SocketAddr address;
  std::uint32_t attempts = 0;
  // Index into `addresses` of the next retry.
  std::uint64_t next_index = 0;
  PeerId peer{};
  HubId hub{};
  bool from_join = false;
};

// What a dial task is given (the cascade's single address, or a member's address list).
struct DialRequest {
  std::vector<core::SocketAddr> addresses;
  std::optional<PeerId> peer;
  std::uint8_t flag = 0;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  bool direct_paths_blocked = false;
  // A member redial (reconnect_member_task) rather than a cascade dial.
  bool reconnect = false;
  // Given to the link the dial makes.
  storage::PeerPathKind path = storage::PeerPathKind::Direct;
};

// What these arms need of a decoded invite link.
struct InviteLinkInfo {
  PeerId inviter{};
  core::SocketAddr addr;
  HubId hub{};
  Bytes token;
  std::optional<std::uint64_t> expiry;  // Unix ms
  // The link's endpoint candidates, in the link's order.
  std::vector<std::pair<core::SocketAddr, std::uint32_t>> candidates;  // address, priority
};

// What StartInviteSignaling hands the signaling tasks.
struct InviteSignalingPlan {
  bool inviter = false;
  std::string_view role;  // "inviter" or "joiner"
  PeerId local_id{};
  HubId hub{};
  Bytes token;
  core::SocketAddr advertised;
  core::SocketAddr listen;
  std::vector<std::string> endpoints;
  std::optional<std::string> pipe_url;
  std::optional<PendingJoin> join;  // the joiner's
  std::uint64_t expiry_ms = 0;
  std::chrono::milliseconds window{0};
  // The inviter's link (given or encoded), published under the invite's short code.
  std::optional<std::string> link;
};

struct ArmSeams {
  // Races the direct paths and sends the outcome on the connection-result channel. Spawned,
  // never awaited by an arm. Default: does nothing.
  std::function<asio::awaitable<void>(Supervisor&, DialRequest)> dial;
  // Hands a message to the peer's link or a relay route; true when handed on. Default: the
  // peer's registered link.
  std::function<asio::awaitable<bool>(Supervisor&, PeerId, net::PeerMessage)> send_to_peer;
  // Removes the peer's relay state (called under the shared-state lock); what it closed is
  // settled once the lock is released. Default: removes nothing.
  std::function<PeerDeparture(SupervisorShared&, const PeerId&, std::uint64_t now_ms)> forget_peer;
  // The peers that have a relay route (read under the shared-state lock). Default: none.
  std::function<std::vector<PeerId>(const SupervisorShared&)> relay_route_targets;
  // The roads of a hub join; each says whether it got the join request on its way. A join
  // runs as a task that may outlive the supervisor, so the roads reach it through its life
  // handle, and one whose supervisor is gone gives false.
  std::function<asio::awaitable<bool>(SupervisorHandle, HubId, Bytes)> join_via_connected_peer;
  std::function<asio::awaitable<bool>(SupervisorHandle, PeerId, HubId, Bytes)> hub_join_route;
  std::function<asio::awaitable<std::expected<std::shared_ptr<AcceptedConnection>, std::string>>(
      SupervisorHandle, std::vector<core::SocketAddr>, bool direct_paths_blocked)>
      race_direct_paths;
  std::function<asio::awaitable<bool>(SupervisorHandle, HubId, Bytes, core::SocketAddr)>
      join_via_fallback_route;
  std::function<asio::awaitable<bool>(SupervisorHandle, PeerId, PendingJoin)> request_relay_route;
  std::function<asio::awaitable<bool>(SupervisorHandle, PeerId, PendingJoin)>
      request_relay_assisted_connect;
  // The punch link of this node for the hub; empty when it cannot be encoded. Called with a
  // lease held: it never waits.
  std::function<std::string(Supervisor&, const HubId&)> encode_punch_link;
  // The inviter's link for the plan; none when it cannot be encoded.
  std::function<std::optional<std::string>(Supervisor&, const InviteSignalingPlan&)>
      encode_invite_link;
  std::function<std::expected<InviteLinkInfo, std::string>(std::string_view)> decode_invite_link;
  // Spawned tasks: the short-code lookup, the short-code publish and the signaling exchange.
  std::function<void(Supervisor&, std::vector<std::string> endpoints, std::string code)>
      poll_invite_code_mailbox;
  std::function<void(Supervisor&, const InviteSignalingPlan&)> publish_invite_code;
  std::function<void(Supervisor&, InviteSignalingPlan)> invite_join_signaling_task;
  // Applies the answer rules and spawns the pipe dial; returns at once.
  std::function<void(Supervisor&, OpenedKnock)> answer_knock;
  // This host's interface addresses with a port.
  std::function<std::vector<core::SocketAddr>(std::uint16_t port)> interface_addrs;

  void fill_defaults();
};

// The arms' own state, kept beside the supervisor for its lifetime.
struct ArmContext : std::enable_shared_from_this<ArmContext> {
  ArmSeams seams;
  // The NAT punch list; join tasks add to it off the loop, hence the mutex.
  std::mutex punch_mutex;
  std::vector<NatPunchEntry> punch_list;
  // Peers with a cascade dial running, and the count of running dial tasks.
  // Dial tasks finish on any thread of the pool, hence the mutex.
  std::mutex dial_mutex;
  core::KeyedSet<PeerId> dials_in_flight;
  std::size_t dial_tasks = 0;
  std::chrono::steady_clock::time_point last_cap_log{};
  // File work of the arms.
  std::unique_ptr<asio::thread_pool> blocking = std::make_unique<asio::thread_pool>(1);
};

inline constexpr std::uint64_t kInviteBootstrapLifetimeMs = 86'400'000;
inline constexpr std::chrono::seconds kJoinerSignalingWindow{900};

// Installs every arm; the returned context lives as long as the arms.
std::shared_ptr<ArmContext> install_command_arms(Supervisor& supervisor, ArmSeams seams = {});

// ---- routines the arms share with the loop and the link tasks ----

// Stores a changed advertised address, publishes it, recomputes the relay flag and tells the
// window; nothing when unchanged.
asio::awaitable<void> on_advertised_address_changed(Supervisor& supervisor,
                                                    core::SocketAddr address);
// The node's own address (see is_own_address of the routines), with the learned addresses
// read under the shared-state lock.
bool is_own_address(Supervisor& supervisor, const ArmContext& context,
                    const core::SocketAddr& address);
// With a pipe URL configured: a task that posts Knock for the peer 1 s later.
void schedule_peer_command(Supervisor& supervisor, const PeerId& peer);
asio::awaitable<void> publish_relay_stats(Supervisor& supervisor);
// The other participants of a target: the other id of a direct target that holds the local
// id (else none), the recorded peers of a hub, in ascending byte order.
std::vector<PeerId> voice_target_peers(const SupervisorShared& shared,
                                       const crypto::VoiceTarget& target);
// Neither unspecified, multicast nor broadcast, and a port other than 0.
bool dialable_address(const core::SocketAddr& address);

// Per group of commands.
void install_connect_arms(Supervisor& supervisor, const std::shared_ptr<ArmContext>& context);
void install_media_arms(Supervisor& supervisor, const std::shared_ptr<ArmContext>& context);
void install_admin_arms(Supervisor& supervisor, const std::shared_ptr<ArmContext>& context);
void install_update_arms(Supervisor& supervisor, const std::shared_ptr<ArmContext>& context);
void install_direct_arms(Supervisor& supervisor, const std::shared_ptr<ArmContext>& context);
void install_message_arms(Supervisor& supervisor, const std::shared_ptr<ArmContext>& context);
void install_attachment_arms(Supervisor& supervisor, const std::shared_ptr<ArmContext>& context);
void install_join_arms(Supervisor& supervisor, const std::shared_ptr<ArmContext>& context);
void install_history_arms(Supervisor& supervisor, const std::shared_ptr<ArmContext>& context);

}  // namespace vovere::supervisor
