#pragma once
// What the supervisor does with each connection-establishment result, as a decision:
// the result, the supervisor-owned sets and the time go in; the actions come out, and the
// loop carries them out. Also the waits of the retry and delayed tasks, and the NAT punch
// targets' keep-or-drop test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/socket_addr.hpp"
#include "supervisor/commands.hpp"
#include "supervisor/state.hpp"

namespace vovere::establish {

using namespace supervisor;

struct KnockBackoffEntry {
  std::uint64_t not_before_ms = 0;  // monotonic
  std::uint32_t failures = 0;
};

// Peers with a running background retry task. The task removes its peer when it ends, from
// a worker thread, hence the lock.
class RetryingPeers {
 public:
  // False when the peer already has one.
  bool insert(const PeerId& peer);
  void erase(const PeerId& peer);
  bool contains(const PeerId& peer) const;

 private:
  mutable std::mutex mutex_;
  std::set<PeerId> peers_;
};

// The supervisor-owned bookkeeping of establishment, touched only by the supervisor task
// (except `retrying`).
struct EstablishSets {
  std::set<PeerId> member_reconnects_in_flight;
  std::set<PeerId> pipes_in_flight;
  std::map<PeerId, KnockBackoffEntry> knock_backoff;
  std::shared_ptr<RetryingPeers> retrying = std::make_shared<RetryingPeers>();
};

namespace cascade_action {
struct HandOver {
  LinkPtr link;
  std::optional<PeerId> expected_peer;
  std::optional<PendingJoin> join;
  bool outbound = false;
};
struct Knock {
  PeerId peer{};
};
struct DelayedReconnect {
  std::chrono::milliseconds delay{0};
  std::vector<core::SocketAddr> addresses;
  PeerId peer{};
  std::uint32_t attempt = 0;  // of the failed attempt; the task posts attempt + 1
  std::uint32_t max_attempts = 0;
};
struct StatusText {
  std::string text;
};
struct StartRetry {
  PeerId peer{};
  core::SocketAddr addr;
  // Retried only while a DHT record of the peer lives.
  bool while_record_lives = false;
  storage::PeerPathKind path = storage::PeerPathKind::Direct;
};
// A pipe to a peer that connected meanwhile: the link is dropped, closing the pipe.
struct CloseLink {
  LinkPtr link;
};
}  // namespace cascade_action

using CascadeAction =
    std::variant<cascade_action::HandOver, cascade_action::Knock, cascade_action::DelayedReconnect,
                 cascade_action::StatusText, cascade_action::StartRetry, cascade_action::CloseLink>;

// What the decision needs of the shared state; the loop fills these under the lock.
struct CascadeInputs {
  std::uint64_t now_ms = 0;  // monotonic
  std::optional<core::SocketAddr> advertised;
  // Whether the peer has a registered connection sender.
  std::function<bool(const PeerId&)> is_connected;
  // The relay candidates for a target, in order.
  std::function<std::vector<PeerId>(const PeerId& target)> relay_candidates;
  // Takes the next request id, records a relay-connect attempt under it and queues the
  // request on the relay's link without waiting; the id, or nullopt (with the record removed
  // again) when the link could not take it.
  std::function<std::optional<std::uint64_t>(const PeerId& relay, const PeerId& target,
                                             const std::vector<PeerId>& candidates)>
      queue_relay_request;
};

inline constexpr std::string_view kFirewallHint =
    " Check that VOVERE is allowed through Windows Firewall on the other PC, or use an invite "
    "link so VOVERE can exchange LAN/NAT candidates.";
inline constexpr std::string_view kHairpinHint =
    " This looks like your same public WAN IP; routers often block hairpin connections. Use an "
    "invite link or the peer's LAN IP so VOVERE can try LAN candidates.";

// The failure text of a direct race to `addr` with no expected peer.
[[nodiscard]] std::string direct_failure_text(const core::SocketAddr& addr, std::string_view error,
                                              const std::optional<core::SocketAddr>& advertised);
[[nodiscard]] std::string no_relay_text(const core::SocketAddr& addr);

[[nodiscard]] std::vector<CascadeAction> handle_connection_result(EstablishResult result,
                                                                  EstablishSets& sets,
                                                                  const CascadeInputs& in);

// The knock back-off wait after n earlier failures: min(60 s x 2^min(n,5), 1800 s).
[[nodiscard]] std::uint64_t knock_backoff_ms(std::uint32_t failures);
// Whether a knock to the peer is held back at `now_ms`.
[[nodiscard]] bool knock_held_back(const EstablishSets& sets, const PeerId& peer,
                                   std::uint64_t now_ms);

struct RetrySchedule {
  std::uint64_t base_ms = 500;
  std::uint64_t cap_ms = 30'000;
};
// min(cap, base x 2^min(n,12)), saturating.
[[nodiscard]] std::uint64_t retry_delay_ms(const RetrySchedule& schedule, std::uint64_t n);
// delay + a uniform jitter in [0, delay/4], drawn with `uniform(bound)` in [0, bound].
[[nodiscard]] std::uint64_t retry_wait_ms(const RetrySchedule& schedule, std::uint64_t n,
                                          const std::function<std::uint64_t(std::uint64_t)>& uniform);
// The member wait after a failed attempt: 2^min(attempt,5) seconds.
[[nodiscard]] std::chrono::milliseconds member_retry_delay(std::uint32_t attempt);

// One target of StartNatPunch.
struct PunchTarget {
  std::vector<core::SocketAddr> addrs;
  core::SocketAddr addr;
  PeerId peer_id{};
  std::uint64_t started_ms = 0;       // monotonic
  std::uint64_t last_attempt_ms = 0;  // monotonic
  std::uint64_t next_index = 0;
  std::uint32_t attempts = 0;
};

inline constexpr std::uint32_t kMaxPunchAttempts = 30;
inline constexpr std::uint64_t kPunchLifetimeSeconds = 61;
inline constexpr std::uint64_t kPunchIntervalSeconds = 2;

struct DuePunch {
  core::SocketAddr addr;
  PeerId peer{};
};

// False when the target is finished (30 attempts, or 61 whole seconds old). When kept and
// due, the due address is appended to `due`.
[[nodiscard]] bool retain_punch_target(const PunchTarget& target, std::uint64_t now_ms,
                                       std::vector<DuePunch>& due);
// Section 5 of the pass on the list, but for the connected check: drops finished targets,
// advances the due ones and returns their punches.
[[nodiscard]] std::vector<DuePunch> punch_retry_step(std::vector<PunchTarget>& targets,
                                                     std::uint64_t now_ms);

}  // namespace vovere::establish
