/*
 * Decides what follows a finished connection attempt and when to try again.
 * handle_connection_result passes the result to the handler of its kind, which updates the shared
 * EstablishSets and returns actions for the caller to carry out; a link moves from the result into
 * either a CloseLink or a HandOver. The remaining functions compute backoff delays and pick the
 * NAT punches that are due. Current time comes in as an argument, so none of them reads a clock to
 * decide.
 */
#include "establish/cascade.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/log.hpp"

namespace vovere::establish {
namespace {

using log::kv;
namespace act = cascade_action;

auto supervisor_log() { return log::get("vovere::supervisor"); }

bool same_ip_other_port(const core::SocketAddr& a, const core::SocketAddr& b) {
  return a.family == b.family && a.ip == b.ip && a.port != b.port;
}

std::vector<CascadeAction> on_member(MemberResult r, EstablishSets& sets, const CascadeInputs& in) {
  std::vector<CascadeAction> out;
  // The attempt is over whichever branch follows. A peer waiting for a delayed reconnect is
  // therefore not marked as in flight by this function.
  sets.member_reconnects_in_flight.erase(r.peer);
  const auto peer = core::to_hex(r.peer);
  if (r.link && in.is_connected && in.is_connected(r.peer)) {
    // One link per pair: the member came back by another road meanwhile.
    supervisor_log()->debug("connected already; dialled link closed {}", kv("peer", peer));
    out.push_back(act::CloseLink{std::move(r.link)});
    return out;
  }
  if (r.link) {
    supervisor_log()->info("reconnected to hub member {}", kv("peer", peer));
    out.push_back(act::HandOver{std::move(r.link), r.peer, std::nullopt, true});
    return out;
  }
  supervisor_log()->debug("hub member not reachable yet {} {} {}", kv("peer", peer),
                          kv("error", r.error), kv("attempt", r.attempt));
  out.push_back(act::Knock{r.peer});
  // Attempts count from 0: with a maximum of 3, failures 0 and 1 schedule another try and failure
  // 2 does not. The sum is made in 64 bits so it cannot wrap, and the action carries the attempt
  // that failed, not the next one.
  if (std::uint64_t{r.attempt} + 1 < r.max_attempts) {
    out.push_back(act::DelayedReconnect{member_retry_delay(r.attempt), std::move(r.addresses),
                                        r.peer, r.attempt, r.max_attempts});
  }
  return out;
}

std::vector<CascadeAction> on_direct(DirectResult r, EstablishSets& sets, const CascadeInputs& in) {
  std::vector<CascadeAction> out;
  // A dial to a bare address has no expected peer to look up, so its link skips this test and is
  // handed over below.
  if (r.link && r.expected_peer && in.is_connected && in.is_connected(*r.expected_peer)) {
    // One link per pair: a punch from the other side, say, linked the two meanwhile.
    supervisor_log()->debug("connected already; dialled link closed {}",
                            kv("peer", core::to_hex(*r.expected_peer)));
    out.push_back(act::CloseLink{std::move(r.link)});
    return out;
  }
  if (r.link) {
    out.push_back(act::HandOver{std::move(r.link), r.expected_peer, std::nullopt, true});
    return out;
  }
  supervisor_log()->debug("cascade: direct race failed {} {}", kv("addr", r.addr.to_string()),
                          kv("error", r.error));
  // Without a peer id there is nobody to knock for or to name in a relay request, so the user just
  // gets the reason.
  if (!r.expected_peer) {
    out.push_back(act::StatusText{direct_failure_text(r.addr, r.error, in.advertised)});
    return out;
  }
  const PeerId peer = *r.expected_peer;
  out.push_back(act::Knock{peer});
  if (!r.fallbacks) return out;
  // One background retry per peer: while one runs, a further failure only knocks.
  if (sets.retrying->contains(peer)) return out;

  std::size_t queued = 0;
  const auto candidates = in.relay_candidates ? in.relay_candidates(peer) : std::vector<PeerId>{};
  for (const auto& relay : candidates) {
    if (!in.queue_relay_request) break;
    // All candidates are asked, not just the first that accepts; a request that yields no id is
    // not counted.
    if (auto id = in.queue_relay_request(relay, peer, candidates)) {
      supervisor_log()->info("cascade: relay blast → sent request {} {} {}", kv("request_id", *id),
                             kv("relay", core::to_hex(relay)), kv("target", core::to_hex(peer)));
      ++queued;
    }
  }
  if (queued == 0) {
    out.push_back(act::StatusText{no_relay_text(r.addr)});
  } else {
    supervisor_log()->info("cascade: fired relay requests to all candidates {}",
                           kv("relay_count", queued));
  }
  // The retry starts even when no relay could be asked. Nothing here removes the mark, so whoever
  // runs the retry has to, or later failures for this peer would stop at the knock.
  sets.retrying->insert(peer);
  out.push_back(act::StartRetry{peer, r.addr, r.while_record_lives, r.path});
  return out;
}

std::vector<CascadeAction> on_pipe(PipeResult r, EstablishSets& sets, const CascadeInputs& in) {
  std::vector<CascadeAction> out;
  const auto peer = core::to_hex(r.peer);
  if (r.initiator) sets.pipes_in_flight.erase(r.peer);
  if (!r.link) {
    supervisor_log()->debug("pipe failed {} {}", kv("peer", peer), kv("error", r.error));
    if (r.initiator) {
      // Only the side that began the pipe backs off. The wait uses the count before this failure
      // is added, so a count of 0 means one minute.
      auto& entry = sets.knock_backoff[r.peer];
      entry.not_before_ms = in.now_ms + knock_backoff_ms(entry.failures);
      entry.failures += 1;
    }
    return out;
  }
  // A pipe begun by the other side is not tested here and is handed over even when the peer is
  // connected.
  if (r.initiator && in.is_connected && in.is_connected(r.peer)) {
    supervisor_log()->debug("connected already; pipe closed {}", kv("peer", peer));
    out.push_back(act::CloseLink{std::move(r.link)});
    return out;
  }
  supervisor_log()->info("connected through a pipe {}", kv("peer", peer));
  // Success forgets earlier failures, so the next one starts again from the shortest wait.
  sets.knock_backoff.erase(r.peer);
  out.push_back(act::HandOver{std::move(r.link), r.peer, std::move(r.join), r.initiator});
  return out;
}

}  // namespace

bool RetryingPeers::insert(const PeerId& peer) {
  std::lock_guard lock(mutex_);
  // True only when the peer was not in the set, so of several threads inserting the same peer just
  // one gets true.
  return peers_.insert(peer).second;
}

void RetryingPeers::erase(const PeerId& peer) {
  std::lock_guard lock(mutex_);
  peers_.erase(peer);
}

bool RetryingPeers::contains(const PeerId& peer) const {
  std::lock_guard lock(mutex_);
  return peers_.contains(peer);
}

std::string direct_failure_text(const core::SocketAddr& addr, std::string_view error,
                                const std::optional<core::SocketAddr>& advertised) {
  const bool hairpin = advertised && same_ip_other_port(addr, *advertised);
  return fmt::format("Connection to {} failed: {}.{}", addr.to_string(), error,
                     hairpin ? kHairpinHint : kFirewallHint);
}

std::string no_relay_text(const core::SocketAddr& addr) {
  return fmt::format(
      "Direct connection to {} failed. No connected VOVERE traffic relay is available yet; "
      "background retries will continue.",
      addr.to_string());
}

std::vector<CascadeAction> handle_connection_result(EstablishResult result, EstablishSets& sets,
                                                    const CascadeInputs& in) {
  return std::visit(
      [&](auto&& r) -> std::vector<CascadeAction> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, MemberResult>) {
          return on_member(std::move(r), sets, in);
        } else if constexpr (std::is_same_v<T, DirectResult>) {
          return on_direct(std::move(r), sets, in);
        } else {
          // Whatever is neither of the two types above ends up here; a new kind of result needs
          // its own branch.
          return on_pipe(std::move(r), sets, in);
        }
      },
      std::move(result));
}

std::uint64_t knock_backoff_ms(std::uint32_t failures) {
  // Doubles from one minute: 0 failures give 60,000, 4 give 960,000, and from 5 on 1,920,000 is
  // cut to 30 minutes. Limiting the shift keeps a large count from exceeding the width of the
  // type.
  return std::min<std::uint64_t>(60'000ull << std::min<std::uint32_t>(failures, 5), 1'800'000);
}

bool knock_held_back(const EstablishSets& sets, const PeerId& peer, std::uint64_t now_ms) {
  auto it = sets.knock_backoff.find(peer);
  return it != sets.knock_backoff.end() && it->second.not_before_ms > now_ms;
}

std::uint64_t retry_delay_ms(const RetrySchedule& schedule, std::uint64_t n) {
  const std::uint64_t factor = std::uint64_t{1} << std::min<std::uint64_t>(n, 12);
  std::uint64_t product = std::numeric_limits<std::uint64_t>::max();
  // Dividing first shows whether the product would overflow; if so it stays at the maximum and the
  // cap decides. A base of 1000 with n = 3 gives 8000, before the cap.
  if (schedule.base_ms <= product / factor) product = schedule.base_ms * factor;
  return std::min(schedule.cap_ms, product);
}

std::uint64_t retry_wait_ms(const RetrySchedule& schedule, std::uint64_t n,
                            const std::function<std::uint64_t(std::uint64_t)>& uniform) {
  const auto delay = retry_delay_ms(schedule, n);
  const auto bound = delay / 4;
  // Spreads retries by up to a quarter: a delay of 8000 becomes 8000 to 10,000. The cap was
  // applied before this, so the wait may exceed cap_ms by that quarter.
  return delay + std::min(bound, uniform(bound));
}

std::chrono::milliseconds member_retry_delay(std::uint32_t attempt) {
  // 1, 2, 4, 8, 16, then 32 seconds from attempt 5 on.
  return std::chrono::milliseconds(1000ll << std::min<std::uint32_t>(attempt, 5));
}

bool retain_punch_target(const PunchTarget& t, std::uint64_t now_ms, std::vector<DuePunch>& due) {
  // A start time later than now counts as age 0 instead of wrapping to a huge age that would drop
  // the target.
  const std::uint64_t age_s = now_ms > t.started_ms ? (now_ms - t.started_ms) / 1000 : 0;
  if (t.attempts >= kMaxPunchAttempts || age_s >= kPunchLifetimeSeconds) {
    log::get("vovere::supervisor")
        ->info("NAT punch timed out {} {}", kv("addr", t.addr.to_string()),
               kv("attempts", t.attempts));
    return false;
  }
  if (now_ms < t.last_attempt_ms) return true;
  if ((now_ms - t.last_attempt_ms) / 1000 < kPunchIntervalSeconds) return true;
  const auto& addr = t.addrs.empty() ? t.addr : t.addrs[t.next_index % t.addrs.size()];
  due.push_back(DuePunch{addr, t.peer_id});
  return true;
}

// The first pass drops expired targets and collects due punches, the second advances the targets
// just collected. Both must apply the same interval test, and the order matters: with three
// addresses and next_index 2, the punch goes to address 2 and only then does the index return to
// 0.
std::vector<DuePunch> punch_retry_step(std::vector<PunchTarget>& targets, std::uint64_t now_ms) {
  std::vector<DuePunch> due;
  std::erase_if(targets, [&](const PunchTarget& t) { return !retain_punch_target(t, now_ms, due); });
  for (auto& t : targets) {
    if (now_ms < t.last_attempt_ms || (now_ms - t.last_attempt_ms) / 1000 < kPunchIntervalSeconds) {
      continue;
    }
    t.last_attempt_ms = now_ms;
    t.attempts += 1;
    if (!t.addrs.empty()) t.next_index = (t.next_index + 1) % t.addrs.size();
  }
  return due;
}

}  // namespace vovere::establish
