/*
 * Runs one side of an invite join until its window ends or, on the joiner, a handled peer is
 * connected. Each tick of the loop may publish the own record to the configured servers and starts
 * a poll of every server that has none in flight. These run as detached coroutines and hand back
 * results through a shared Inbox, whose timer they cancel to wake the loop. A record of the other
 * side leads to a punch command and, with a pipe configured, a delayed dial whose result goes to
 * the results channel. The Inbox has no lock, so loop and tasks must share one strand.
 */
#include "establish/signaling.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "net/discovery/knock.hpp"
#include "net/discovery/lan_beacon.hpp"
#include "net/discovery/signaling.hpp"
#include "net/peer_addresses.hpp"
#include "net/runtime.hpp"

namespace vovere::establish {
namespace {

using log::kv;
using Clock = std::chrono::steady_clock;
namespace discovery = net::discovery;

auto slog() { return log::get("vovere::supervisor"); }

struct PollOutcome {
  std::string server;
  // Taken before the request goes out, so that on_poll can tell a poll begun after the own record
  // arrived from one already under way.
  Clock::time_point issued;
  std::expected<std::vector<discovery::SignalingMessage>, std::string> records;
};

// Poll results wait here for the run; each arrival wakes the run's timer. The publications
// note when the own record first reached each server.
struct Inbox {
  explicit Inbox(asio::any_io_executor executor) : timer(std::move(executor)) {}
  std::deque<PollOutcome> outcomes;
  std::map<std::string, Clock::time_point> published;
  asio::steady_timer timer;
  // Set when the run finishes; a poll that returns later then drops its result, as nobody drains
  // the queue any more.
  bool ended = false;
};

// A service that keeps refusing is warned about once, then at most once an interval.
void publish_failed(FailureLog& failures, const std::string& server, const std::string& error) {
  if (auto count = failures.admit(server))
    slog()->warn("signaling: publish failed {} {} {}", kv("server", server), kv("error", error),
                 kv("failures", *count));
}

// Takes its arguments by value or shared pointer because it is detached and may outlive the
// Signaling object that spawned it.
asio::awaitable<void> publish_signaling_record(PublishNote publish, std::string server,
                                               std::string topic,
                                               discovery::SignalingMessage record,
                                               discovery::SignalingKey key,
                                               std::shared_ptr<FailureLog> failures,
                                               std::shared_ptr<Inbox> inbox) {
  auto body = discovery::encode_signaling_message(record, key);
  if (!body) {
    publish_failed(*failures, server, body.error());
    co_return;
  }
  auto published = co_await publish(server, topic, std::move(*body));
  if (published) {
    // try_emplace keeps the time of the first success; a republication must not move it, since
    // on_poll compares poll start times with it.
    inbox->published.try_emplace(server, Clock::now());
    slog()->debug("signaling: published address {} {}", kv("topic", topic), kv("server", server));
  } else {
    publish_failed(*failures, server, published.error());
  }
}

asio::awaitable<void> poll_signaling_task(PollTopic poll, std::string server, std::string topic,
                                          discovery::SignalingKey key, std::shared_ptr<Inbox> inbox) {
  const auto issued = Clock::now();
  // Looks back 300 seconds, so one record comes back in many successive polls; on_poll has to
  // filter the repeats.
  auto lines = co_await poll(server, topic, 300);
  if (inbox->ended) co_return;
  PollOutcome outcome{std::move(server), issued, std::unexpected(std::string())};
  if (lines) {
    outcome.records = discovery::read_signaling_lines(*lines, key);
  } else {
    outcome.records = std::unexpected(std::move(lines.error()));
  }
  inbox->outcomes.push_back(std::move(outcome));
  // Ends the loop's wait early. If the loop is busy in on_poll instead, the cancel does nothing,
  // but the loop looks at the queue again before it waits.
  inbox->timer.cancel();
}

asio::awaitable<void> pipe_connect_task(DialPipe dial, std::string url, std::string token, PeerId peer,
                                        std::optional<PendingJoin> join, bool initiator,
                                        std::chrono::milliseconds delay, std::function<bool(const PeerId&)> is_connected,
                                        ChannelSender<EstablishResult> results) {
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    (void)co_await timer.async_wait(net::use_tuple);
  }
  // Checked after the delay, because a punch may have connected the peer meanwhile; the task then
  // ends without sending a result.
  if (is_connected && is_connected(peer)) co_return;
  auto outcome = co_await dial(std::move(url), std::move(token), initiator);
  PipeResult result;
  result.peer = peer;
  result.join = std::move(join);
  result.initiator = initiator;
  if (outcome) {
    result.link = std::move(*outcome);
  } else {
    result.error = std::move(outcome.error());
  }
  EstablishResult out = std::move(result);
  (void)co_await results.send(std::move(out));
}

class Signaling {
 public:
  // Members are initialised in declaration order: run_ must stay declared before topic_, key_ and
  // publish_failures_, which read from it.
  Signaling(SignalingRun run, asio::any_io_executor executor)
      : run_(std::move(run)),
        executor_(executor),
        inbox_(std::make_shared<Inbox>(executor)),
        topic_(discovery::signaling_topic(run_.plan.token)),
        key_(discovery::signaling_message_key(run_.plan.token)),
        publish_failures_(run_.publish_failures
                              ? run_.publish_failures
                              : std::make_shared<FailureLog>(kPublishFailureInterval)) {
    const auto& plan = run_.plan;
    own_.kind = plan.inviter ? discovery::SignalingKind::Inviter : discovery::SignalingKind::Joiner;
    own_.peer_id = plan.local_id;
    own_.hub_id = plan.hub;
    set_address(plan.advertised);
    start_ = Clock::now();
    deadline_ = start_ + plan.window;
  }

  asio::awaitable<void> run() {
    for (;;) {
      const auto now = Clock::now();
      // Looked at only at the start of a tick, so a run can outlast its window by the rest of that
      // tick.
      if (now >= deadline_) break;
      // Only the joiner stops early; the inviter goes on to the end of the window and can so
      // handle several joiners.
      if (!run_.plan.inviter && handled_peer_connected()) {
        finish();
        co_return;
      }
      if (run_.advertised) {
        const auto advertised = run_.advertised();
        if (advertised != own_.addr) {
          set_address(advertised);
          // Makes publish_due treat the new address as never published, so it goes out in this
          // same tick while the periodic schedule applies.
          last_publish_.reset();
        }
      }
      if (publish_due(now)) publish_pass(now);
      start_polls();
      auto next = now + tick_after(now);
      // Poll results are handled as they come; the wait then goes on to the same tick.
      for (;;) {
        // The queue is tested afresh after each outcome, since more can arrive while on_poll is
        // suspended.
        while (!inbox_->outcomes.empty()) {
          auto outcome = std::move(inbox_->outcomes.front());
          inbox_->outcomes.pop_front();
          co_await on_poll(std::move(outcome));
        }
        if (Clock::now() >= next) break;
        inbox_->timer.expires_at(next);
        (void)co_await inbox_->timer.async_wait(net::use_tuple);
      }
    }
    // An empty handled_ means that no record of the other side was handled and none came from a
    // connected peer, so the user is told that nobody answered.
    if (!run_.plan.inviter && handled_.empty()) {
      slog()->warn("signaling: timed out without finding peer {}", kv("topic", topic_));
      NodeEvent event = NodeEvent::StatusText{std::string(kNobodyAnswered)};
      (void)co_await run_.events.send(std::move(event));
    }
    finish();
  }

 private:
  void finish() { inbox_->ended = true; }

  // Address and candidates are replaced together, so that a published record never pairs a new
  // address with candidates computed for an old one.
  void set_address(const core::SocketAddr& advertised) {
    own_.addr = advertised;
    own_.candidates = run_.candidates ? run_.candidates(advertised, run_.plan.listen)
                                      : std::vector<net::EndpointCandidate>{};
  }

  // Looks only at peers met through this invite; a connection to some other peer must not end the
  // run.
  bool handled_peer_connected() const {
    if (!run_.is_connected) return false;
    for (const auto& [peer, at] : handled_)
      if (run_.is_connected(peer)) return true;
    return false;
  }

  // Due on the first tick at or after the interval. With the defaults an inviter on 10 s ticks
  // publishes every second tick, about 20 s apart, as 10 s is short of the 15 s. From 900 s on,
  // only a republish_ set by handle() counts for the inviter.
  bool publish_due(Clock::time_point now) const {
    if (run_.plan.inviter && now - start_ >= run_.timings.inviter_schedule) return republish_;
    return !last_publish_ || now - *last_publish_ >= run_.timings.publish_every || republish_;
  }

  std::chrono::milliseconds tick_after(Clock::time_point now) const {
    // For one tick after the own first publication, while nobody was found, the topic is
    // polled often: the other side may publish any moment now.
    if (first_publish_ && now - *first_publish_ < run_.timings.tick && handled_.empty())
      return std::min(run_.timings.repoll_after, run_.timings.tick);
    // Reached only outside the fast phase, which with the defaults gives about ten ticks of 300 ms
    // within the first 3 s.
    if (run_.plan.inviter && now - start_ > run_.timings.slow_after) return run_.timings.slow_tick;
    return run_.timings.tick;
  }

  void publish_pass(Clock::time_point now) {
    if (run_.plan.endpoints.empty()) return;
    for (const auto& server : run_.plan.endpoints) {
      asio::co_spawn(executor_,
                     publish_signaling_record(run_.publish, server, topic_, own_, key_,
                                              publish_failures_, inbox_),
                     asio::detached);
    }
    republish_ = false;
    if (!first_publish_) first_publish_ = now;
    // Counts from the start of the pass, whether or not a server accepts the record; a failed
    // publication waits for the next due pass. The arrival times are kept in the Inbox.
    last_publish_ = now;
  }

  void start_polls() {
    for (const auto& server : run_.plan.endpoints) {
      // Keeps one poll in flight per server, however short the tick; on_poll removes the name to
      // allow the next.
      if (!polling_.insert(server).second) continue;
      asio::co_spawn(executor_, poll_signaling_task(run_.poll, server, topic_, key_, inbox_), asio::detached);
    }
  }

  // Whether `peer` learnt of this side before this side learnt of it: a poll made after the
  // own record reached its server came back without the peer's record, so the peer published
  // later and found this side's record at once.
  bool learnt_of_us_first(const PeerId& peer) const {
    // One server is enough as proof. Without a qualifying poll so far the answer is false, and the
    // pipe keeps its delay.
    for (const auto& [server, peers] : first_polls_after_publication_)
      if (!peers.contains(peer)) return true;
    return false;
  }

  asio::awaitable<void> on_poll(PollOutcome outcome) {
    // Must come before the failure return, or a server would never be polled again after one
    // failed poll.
    polling_.erase(outcome.server);
    if (!outcome.records) {
      slog()->debug("signaling: poll failed {} {}", kv("server", outcome.server), kv("error", outcome.records.error()));
      co_return;
    }
    // Filled only by the first successful poll issued after the own record arrived. Say it arrived
    // at 1.0 s: a poll issued at 0.9 s does not count, and one issued at 1.2 s that finds nobody
    // stores an empty set. A peer found at 4 s is missing from that set, so it counts as having
    // learnt of this side first.
    std::optional<std::set<PeerId>> first_after_publication;
    if (auto published = inbox_->published.find(outcome.server);
        published != inbox_->published.end() && outcome.issued >= published->second &&
        !first_polls_after_publication_.contains(outcome.server)) {
      first_after_publication.emplace();
      for (const auto& record : *outcome.records)
        if (record.peer_id != own_.peer_id && record.kind != own_.kind)
          first_after_publication->insert(record.peer_id);
    }
    for (auto& record : *outcome.records) {
      // The topic returns the own record too, and those of others on the same side, such as a
      // second joiner.
      if (record.peer_id == own_.peer_id || record.kind == own_.kind) continue;
      const auto now = Clock::now();
      if (run_.is_connected && run_.is_connected(record.peer_id)) {
        // Lets handled_peer_connected end the joiner's run at the next tick, even if the
        // connection came about by another way.
        if (!run_.plan.inviter) handled_[record.peer_id] = now;
        continue;
      }
      auto seen = handled_.find(record.peer_id);
      const bool first = seen == handled_.end();
      // Without this each poll would start another pipe dial for the same record. With the default
      // 50 s, a peer handled at 10 s is skipped until 60 s.
      if (!first && now - seen->second < run_.timings.rehandle) continue;
      co_await handle(record, outcome.server, first);
      handled_[record.peer_id] = now;
    }
    if (first_after_publication)
      first_polls_after_publication_.emplace(outcome.server, std::move(*first_after_publication));
  }

  asio::awaitable<void> handle(const discovery::SignalingMessage& record, const std::string& server, bool first) {
    const auto& plan = run_.plan;
    // Answers a found joiner with a fresh record at the next tick, even after the inviter's
    // periodic schedule has ended.
    if (plan.inviter) republish_ = true;
    const auto others = discovery::collect_socket_addrs(record.candidates);
    auto addresses = net::candidate_addresses(record.addr, others);
    slog()->info("signaling: received peer address — starting NAT punch {} {} {} {}", kv("topic", topic_),
                 kv("server", server), kv("peer", core::to_hex(record.peer_id)), kv("addr", record.addr.to_string()));
    // Port 0 leaves nothing to punch at; if every address has it, the pipe is dialed without
    // delay.
    const bool delay = std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return a.port != 0; });
    // Status text and punch happen once per peer; later handlings repeat only the pipe attempt.
    if (first) {
      NodeEvent found = NodeEvent::StatusText{std::string(kFoundThem)};
      (void)co_await run_.events.send(std::move(found));
      SupervisorCommand punch = command::StartNatPunch{record.addr, addresses, record.peer_id, plan.hub, plan.join};
      (void)co_await run_.commands.post(std::move(punch));
    }
    if (!plan.pipe_url) co_return;
    // Both sides pass the inviter's id first and the joiner's second, so they arrive at the same
    // token and meet on the same pipe.
    const auto token = plan.inviter ? discovery::invite_pipe_token(plan.local_id, record.peer_id, plan.token)
                                    : discovery::invite_pipe_token(record.peer_id, plan.local_id, plan.token);
    // The delay gives a punch its chance before the pipe; the pipe pairs the two when the
    // second of them dials, so the side that learnt second does not wait it again.
    const bool second = learnt_of_us_first(record.peer_id);
    // With the defaults, 1000 ms if there is an address to punch at and this side learnt first,
    // otherwise 0.
    const auto wait = delay && !second ? run_.timings.pipe_delay : std::chrono::milliseconds(0);
    asio::co_spawn(executor_,
                   pipe_connect_task(run_.dial, *plan.pipe_url, token, record.peer_id, plan.join, !plan.inviter, wait,
                                     run_.is_connected, run_.results),
                   asio::detached);
  }

  SignalingRun run_;
  asio::any_io_executor executor_;
  std::shared_ptr<Inbox> inbox_;
  std::string topic_;
  discovery::SignalingKey key_;
  std::shared_ptr<FailureLog> publish_failures_;
  discovery::SignalingMessage own_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  std::optional<Clock::time_point> last_publish_;
  std::optional<Clock::time_point> first_publish_;
  // Per server, the peers of the other side in the first poll made after the own record
  // reached it.
  std::map<std::string, std::set<PeerId>> first_polls_after_publication_;
  bool republish_ = false;
  // When each peer was last handled; on the joiner also when it was last seen connected.
  std::map<PeerId, Clock::time_point> handled_;
  std::set<std::string> polling_;
};

}  // namespace

// The object lives in this coroutine's frame while run() is awaited; detached tasks that outlast
// it hold their own copies and a share of the Inbox.
asio::awaitable<void> invite_join_signaling_task(SignalingRun run) {
  Signaling signaling(std::move(run), co_await asio::this_coro::executor);
  co_await signaling.run();
}

}  // namespace vovere::establish
