/*
 * Joins the connection-establishing logic to a running supervisor. install_establish_seams fills
 * the seams and arms left empty with functions that collect inputs from the supervisor, decide
 * under the state's mutex, and spawn tasks for the network work. Dials, knocks and answers send an
 * EstablishResult to the supervisor's result channel; handle_result turns a result into cascade
 * actions, and carry_out performs them in order. One EstablishState is shared by the installed
 * closures. Detached tasks may outlive the supervisor, so they hold copies, shared pointers and
 * senders, while hub joins lease it between waits.
 */
#include "establish/seams.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "establish/direct.hpp"
#include "establish/join_routes.hpp"
#include "establish/pass.hpp"
#include "net/discovery/invite_links.hpp"
#include "net/discovery/local_addresses.hpp"
#include "net/discovery/rendezvous.hpp"
#include "net/pipe/dial_through_pipe.hpp"
#include "net/runtime.hpp"
#include "relays/requests.hpp"
#include "relays/send.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::establish {
namespace {

using log::kv;
namespace act = cascade_action;
namespace discovery = net::discovery;

auto slog() { return log::get("vovere::supervisor"); }

using StatePtr = std::shared_ptr<EstablishState>;
using RaceResult = std::expected<LinkPtr, std::string>;

// Takes the shared lock for the lookup alone, so the answer may be stale as soon as it is
// returned.
bool connected(Supervisor& s, const PeerId& peer) {
  return s.shared()->with([&](SupervisorShared& sh) { return sh.connections.contains(peer); });
}

// The clock of the detached tasks, which may outlive the supervisor.
std::function<std::uint64_t()> unix_clock(Supervisor& s, const EstablishState& state) {
  // A clock set in the edges wins over the one in the settings. Either way the caller gets a copy
  // of the function, which needs no supervisor to be called.
  if (state.edges.now_unix_ms) return state.edges.now_unix_ms;
  return s.settings().clock;
}

std::uint64_t now_unix_ms(Supervisor& s, const EstablishState& state) { return unix_clock(s, state)(); }

// ---- the direct race ----

// `endpoint` and `tls` are kept alive by this frame while the race runs: the race awaits every
// attempt it started, the dropped ones included, before it returns.
asio::awaitable<RaceResult> race_on_strand(std::vector<core::SocketAddr> addrs, DirectDialers dialers,
                                           std::shared_ptr<const net::QuicEndpoint> endpoint,
                                           std::shared_ptr<const net::TcpTlsConfigs> tls,
                                           net::CertificateHash quic_hash,
                                           asio::any_io_executor quic_executor) {
  // race_links leaves both pointers null; they are set here, from the shared pointers this frame
  // owns.
  dialers.quic.endpoint = endpoint.get();
  dialers.tls = tls.get();
  // This is the strand that race_links made, because the coroutine is spawned on it.
  auto strand = co_await asio::this_coro::executor;
  auto raced = co_await race_direct_paths(std::move(addrs), dialers);
  if (!raced) co_return std::unexpected(std::move(raced.error()));
  // Read before the link is moved away. It selects the own certificate hash, the executor and the
  // transport together: a QUIC link goes with the QUIC hash and the QUIC executor, and anything
  // else with the TLS hash and this strand.
  const bool quic = raced->link.kind() == net::LinkKind::Quic;
  co_return accepted_link(std::move(raced->link), raced->peer_certificate_hash,
                          quic ? quic_hash : tls->certificate_hash, quic ? quic_executor : strand,
                          quic ? LinkTransport::Quic : LinkTransport::Tcp);
}

// What a direct dial needs of the supervisor, taken when it starts: a dial still running at
// shutdown may outlive the supervisor, and keeps the QUIC endpoint alive until it ends.
struct DirectDialContext {
  asio::any_io_executor executor;
  std::shared_ptr<const net::QuicEndpoint> quic;
  asio::any_io_executor quic_executor;
  std::shared_ptr<const net::TcpTlsConfigs> tls;
  net::CertificateHash quic_hash{};
};

// Must run while the supervisor is alive. The TCP configuration is copied into an object of this
// dial's own, whereas the QUIC endpoint is shared with its other users.
DirectDialContext direct_dial_context(Supervisor& s) {
  return DirectDialContext{s.executor(), s.shared_quic_endpoint(), s.quic_executor(),
                           std::make_shared<const net::TcpTlsConfigs>(s.tcp_configs()),
                           s.quic_configs().certificate_hash};
}

// A TCP link's coroutines stay on the strand the race ran on.
asio::awaitable<RaceResult> race_links(DirectDialContext ctx, std::vector<core::SocketAddr> addrs, bool blocked) {
  // A new strand for each race keeps its handlers from running at the same time, even when several
  // threads serve the executor.
  auto strand = asio::make_strand(ctx.executor);
  DirectDialers dialers{discovery::QuicDialer{nullptr, ctx.quic_executor}, nullptr, blocked};
  auto race = race_on_strand(std::move(addrs), dialers, ctx.quic, ctx.tls, ctx.quic_hash, ctx.quic_executor);
  // The race runs on the strand while this coroutine waits, and the caller then resumes on its own
  // executor.
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

// Ends with one send whether the race was won or lost: a success carries a link and an empty
// error, a failure a null link and the error text.
asio::awaitable<void> dial_task(DirectDialContext ctx, ChannelSender<EstablishResult> results, DialRequest request) {
  // The addresses are passed by copy because the result below still needs them.
  auto raced = co_await race_links(std::move(ctx), request.addresses, request.direct_paths_blocked);
  LinkPtr link;
  std::string error;
  if (raced) {
    link = std::move(*raced);
    link->path = request.path;
  } else {
    error = std::move(raced.error());
  }
  EstablishResult result;
  // A reconnect without a known peer is reported as a DirectResult, since MemberResult is built
  // from the peer id. The attempt counters travel back unchanged with the member's result.
  if (request.reconnect && request.peer) {
    result = MemberResult{*request.peer, std::move(request.addresses), request.attempt,
                          request.max_attempts, std::move(link), std::move(error)};
  } else {
    // The first address stands for the whole request, even if the race was won on another one.
    // With an empty list it stays default-constructed.
    core::SocketAddr addr;
    if (!request.addresses.empty()) addr = request.addresses.front();
    // The flag is tested twice: being non-zero sets one field, and being equal to
    // kRecordConnectFlag sets a separate one.
    result = DirectResult{addr,
                          request.peer,
                          request.flag != 0,
                          std::move(link),
                          std::move(error),
                          request.flag == command::kRecordConnectFlag,
                          request.path};
  }
  // A closed channel drops the result, and any link with it.
  (void)co_await results.send(std::move(result));
}

// ---- stopping a detached task ----

// A wait that ends when stop() is called, from any thread.
class Stopper {
 public:
  // Copies share the timer and the flag, so stop() on one copy ends the wait of another. The
  // strand given here must be the one wait() runs on.
  explicit Stopper(asio::any_io_executor strand)
      : strand_(strand), timer_(std::make_shared<asio::steady_timer>(strand)) {
    // An expiry at the end of time does not come by itself, so the wait completes when the timer
    // is cancelled.
    timer_->expires_at(asio::steady_timer::time_point::max());
  }
  void stop() {
    // The exchange lets the first call through and makes later ones return. The flag is set before
    // the cancel is posted, so a wait that starts after the cancel has run sees the flag and does
    // not suspend.
    if (stopped_->exchange(true)) return;
    // A timer must not be used from two threads at once, so the cancel goes to the strand. There
    // it cannot fall between the check in wait() and the start of its timer wait.
    asio::post(strand_, [timer = timer_] { timer->cancel(); });
  }
  bool stopped() const { return stopped_->load(); }
  asio::awaitable<void> wait() const {
    // The local copy keeps the timer alive during the suspension, and nothing is read through this
    // afterwards.
    auto timer = timer_;
    if (stopped()) co_return;
    (void)co_await timer->async_wait(net::use_tuple);
  }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

// ---- knocks ----

KnockContext knock_context(Supervisor& s, const EstablishState& state) {
  const auto& keys = s.node()->identity_keys();
  KnockContext ctx;
  ctx.own_id = s.local_id();
  ctx.own_static_secret = keys.encryption_secret;
  ctx.own_static_public = keys.encryption_public;
  ctx.pipe_urls = s.rendezvous().pipe_urls;
  ctx.knock_server = s.rendezvous().notification_endpoint;
  // The static-key lookup captures the node by value and does not refer to the supervisor.
  auto node = s.node();
  ctx.peer_static_key = [node](const PeerId& peer) -> std::optional<core::ByteArray<32>> {
    return node->peer_encryption_public_key(peer);
  };
  // This one holds the supervisor by reference, so a context must be used up by the function that
  // built it and must not move into a detached task.
  ctx.is_connected = [&s](const PeerId& peer) { return connected(s, peer); };
  // Both times are read once, so the decisions made with this context share one instant on each
  // clock.
  ctx.now_unix_ms = now_unix_ms(s, state);
  ctx.now_mono_ms = monotonic_ms();
  return ctx;
}

// The TLS configuration and the dial function are copied into the closure, so a detached task can
// call it after the supervisor is gone. Callers supply just the URL, the token and the role.
DialPipe pipe_dialer(Supervisor& s, const StatePtr& state) {
  return [tls = s.tcp_configs(), dial = state->edges.dial_pipe](std::string url, std::string token, bool initiator) {
    return dial(tls, std::move(url), std::move(token), initiator);
  };
}

// Takes its arguments by value because it runs detached; a reference here could dangle before the
// first resume.
asio::awaitable<void> knock_task(KnockPlan plan, PublishKnock publish, DialPipe dial,
                                 ChannelSender<EstablishResult> results) {
  auto result = co_await knock_publish_task(std::move(plan), std::move(publish), std::move(dial));
  EstablishResult out = std::move(result);
  (void)co_await results.send(std::move(out));
}

// Everything is read of the supervisor before this returns: the knock arm spawns the returned
// task, which may start after the supervisor is gone.
asio::awaitable<void> knock_at_pipe(Supervisor& s, const StatePtr& state, const PeerId& peer) {
  // Built before the mutex is taken, since it reads the node and the clock and needs nothing from
  // the sets.
  auto ctx = knock_context(s, *state);
  std::optional<KnockPlan> plan;
  {
    std::lock_guard lock(state->mutex);
    // If the decision asks ctx.is_connected, the shared lock is taken inside state->mutex. Code
    // that already holds the shared lock must therefore not take this mutex, or the two orders
    // could deadlock.
    plan = prepare_knock(peer, ctx, state->sets);
  }
  // Without a plan no task is spawned, and the caller still gets an awaitable that completes at
  // once.
  if (plan) {
    auto task = knock_task(std::move(*plan), state->edges.publish, pipe_dialer(s, state),
                           s.connection_result_sender());
    asio::co_spawn(asio::make_strand(s.executor()), std::move(task), asio::detached);
  }
  // This function is not a coroutine, so its body has run by the time the call returns and not
  // first at the co_await. The empty coroutine is there because the seam has to return an
  // awaitable. Adding a co_await above would delay the reads of the supervisor.
  return []() -> asio::awaitable<void> { co_return; }();
}

asio::awaitable<void> answer_task(AnswerPlan plan, DialPipe dial, ChannelSender<EstablishResult> results,
                                  Stopper stopper, std::shared_ptr<std::atomic<bool>> finished) {
  using namespace asio::experimental::awaitable_operators;
  auto dialing = pipe_answer_task(std::move(plan), std::move(dial));
  // The side that finishes first cancels the other. Index 0 is the outcome of the dial; index 1
  // means that stop() was called, and then no result is sent.
  auto outcome = co_await (std::move(dialing) || stopper.wait());
  if (outcome.index() == 0) {
    EstablishResult out = std::move(std::get<0>(outcome));
    (void)co_await results.send(std::move(out));
  }
  // Stored after the send, so the answer counts as running until its result has been handed over.
  finished->store(true);
}

void answer_knock(Supervisor& s, const StatePtr& state, OpenedKnock knock) {
  auto ctx = knock_context(s, *state);
  // Held from the decision to record_answer, so that a second knock arriving meanwhile is judged
  // with this answer already on record. The context is built before it to keep the locked part
  // short.
  std::lock_guard lock(state->mutex);
  auto plan = decide_answer(knock, ctx, state->answers);
  if (!plan) return;
  auto strand = asio::make_strand(s.executor());
  Stopper stopper(strand);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The record controls the task through two closures: one reads the finished flag, the other
  // stops it. They share ownership of what they touch and stay valid after the task has ended.
  PipeAnswer running{0, [finished] { return finished->load(); }, [stopper]() mutable { stopper.stop(); }};
  // The task gets a copy of the plan because record_answer still reads it below.
  asio::co_spawn(strand, answer_task(*plan, pipe_dialer(s, state), s.connection_result_sender(), stopper, finished),
                 asio::detached);
  record_answer(state->answers, *plan, std::move(running));
}

// The day topics of the own key, followed until the stream ends or the day turns; then the
// back-off, and again.
asio::awaitable<void> follow_knocks(StatePtr state, std::function<std::uint64_t()> clock, crypto::SecretKey secret,
                                    core::ByteArray<32> own_public, std::string server, CommandSender commands,
                                    Stopper stopper) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Lives across the rounds and is passed to knock_follow_wait_seconds after each one, together
  // with the time the round lasted.
  std::uint32_t failures = 0;
  while (!stopper.stopped()) {
    // Read again in each round because the topics depend on the day. Topics and timer come from
    // the same reading, so they cannot disagree when the day turns between the two lines.
    const std::uint64_t t = clock();
    const std::string topics = discovery::knock_follow_topics(own_public, discovery::knock_day(t));
    asio::steady_timer day(executor, std::chrono::milliseconds(discovery::knock_day_timer_ms(t)));
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::string> ended;
    auto opened = co_await state->edges.follow(server, topics);
    if (!opened) {
      ended = opened.error();
    } else {
      auto next = std::move(*opened);
      for (;;) {
        // Index 0 is a line or a stream error, 1 the turn of the day, 2 a stop. The last two leave
        // the loop with ended empty, so no stream error is logged. The losing waits are cancelled
        // and started afresh for each line, but the day timer keeps its fixed expiry, so a busy
        // stream does not push the day's end back.
        auto outcome = co_await (next() || day.async_wait(net::use_tuple) || stopper.wait());
        if (outcome.index() != 0) break;
        auto& line = std::get<0>(outcome);
        if (!line) {
          ended = line.error();
          break;
        }
        // A line that yields no knock is skipped. The post is not awaited and its outcome is
        // ignored, so a knock that cannot be queued is lost and the stream reads on.
        if (auto answer = knock_from_line(*line, secret.view(), own_public)) {
          (void)commands.try_post(SupervisorCommand(std::move(*answer)));
        }
      }
    }
    // Tested again here so that a stop skips both the log line and the back-off.
    if (stopper.stopped()) break;
    if (ended) {
      log::get("vovere::supervisor")
          ->debug("knock stream ended {} {}", kv("server", server), kv("error", *ended));
    }
    const auto seconds = knock_follow_wait_seconds(failures, std::chrono::steady_clock::now() - started);
    // The back-off is raced against the stopper, so a stop does not have to sit it out; the loop
    // condition then ends the task.
    asio::steady_timer wait(executor, std::chrono::seconds(seconds));
    (void)co_await (wait.async_wait(net::use_tuple) || stopper.wait());
  }
}

std::function<void()> spawn_knock_follower(Supervisor& s, const StatePtr& state) {
  const auto& endpoints = s.rendezvous();
  // Following needs a server to listen on and at least one pipe to answer through. Otherwise an
  // empty function is returned, which the caller must test, because calling it would throw.
  if (!endpoints.notification_endpoint || endpoints.pipe_urls.empty()) return {};
  auto strand = asio::make_strand(s.executor());
  Stopper stopper(strand);
  asio::co_spawn(strand,
                 follow_knocks(state, unix_clock(s, *state), s.node()->identity_keys().encryption_secret,
                               s.node()->identity_keys().encryption_public, *endpoints.notification_endpoint,
                               s.command_sender(), stopper),
                 asio::detached);
  // The closure shares the timer and flag with the task's copy, so it may be called more than once
  // and also after the task has ended.
  return [stopper]() mutable { stopper.stop(); };
}

// ---- the cascade ----

asio::awaitable<void> carry_out(Supervisor& s, const StatePtr& state, std::vector<CascadeAction> actions) {
  // Actions run in the order the cascade gave them, and an awaited one finishes before the next
  // begins. The supervisor is used after each wait, so unlike the detached tasks this coroutine
  // must not outlive it.
  for (auto& action : actions) {
    if (auto* hand = std::get_if<act::HandOver>(&action)) {
      // The connection is moved out of the object behind the pointer, so no other holder of that
      // pointer may use it afterwards.
      s.spawn_connection_handler(std::move(*hand->link), hand->expected_peer, std::move(hand->join),
                                 hand->outbound);
    } else if (auto* knock = std::get_if<act::Knock>(&action)) {
      // Called through the seam and not directly, so that an implementation installed in place of
      // the local knock_at_pipe is used here too.
      co_await s.seams().knock_at_pipe(s, knock->peer, std::nullopt);
    } else if (auto* delayed = std::get_if<act::DelayedReconnect>(&action)) {
      asio::co_spawn(s.executor(), delayed_command_task(std::move(*delayed), s.command_sender()),
                     asio::detached);
    } else if (auto* status = std::get_if<act::StatusText>(&action)) {
      NodeEvent event = NodeEvent::StatusText{std::move(status->text)};
      (void)co_await s.event_sender().send(std::move(event));
    } else if (auto* retry = std::get_if<act::StartRetry>(&action)) {
      // The retry task is detached, so its inputs hold the shared state, a clock and a sender, but
      // no reference to the supervisor.
      RetryTaskInputs in;
      in.peer = retry->peer;
      in.addr = retry->addr;
      in.path = retry->path;
      in.schedule = state->edges.retry;
      in.commands = s.command_sender();
      auto shared = s.shared();
      in.is_connected = [shared](const PeerId& peer) {
        return shared->with([&](SupervisorShared& sh) { return sh.connections.contains(peer); });
      };
      // Without this flag still_wanted stays an empty function.
      if (retry->while_record_lives) {
        in.still_wanted = [shared, clock = s.settings().clock](const PeerId& peer) {
          // The clock counts milliseconds and the record check takes seconds; the division rounds
          // down, so 1999 becomes 1. It is read before the shared lock is taken.
          const std::uint64_t now_secs = clock() / 1000;
          return shared->with([&](SupervisorShared& sh) {
            return sh.discovery.records.holds_live_record_of(peer, now_secs);
          });
        };
      }
      {
        std::lock_guard lock(state->mutex);
        in.retrying = state->sets.retrying;
      }
      asio::co_spawn(s.executor(), cascade_retry_task(std::move(in)), asio::detached);
    }
    // CloseLink: dropping the action closes the pipe.
  }
}

asio::awaitable<void> handle_result(Supervisor& s, StatePtr state, EstablishResult result) {
  // Cleared before the cascade runs, so that the actions below find the peer no longer marked as
  // in flight.
  if (auto* member = std::get_if<MemberResult>(&result)) s.reconnect_in_flight().erase(member->peer);
  CascadeInputs in;
  in.now_ms = monotonic_ms();
  // Port 0 is treated as having no advertised address, and the field is then left empty.
  if (s.advertised_addr().port != 0) in.advertised = s.advertised_addr();
  in.is_connected = [&s](const PeerId& peer) { return connected(s, peer); };
  // One reading serves both relay closures, so the candidates and the recorded attempt carry the
  // same time.
  const std::uint64_t now = s.settings().clock();
  in.relay_candidates = [&s, now](const PeerId& target) {
    return s.shared()->with(
        [&](SupervisorShared& sh) { return relays::relay_candidates(sh, target, now); });
  };
  const core::SocketAddr advertised = s.advertised_addr();
  in.queue_relay_request = [&s, now, advertised](const PeerId& relay, const PeerId& target,
                                                 const std::vector<PeerId>& candidates) {
    // Link lookup, id, attempt record and send happen under one hold of the shared lock, so other
    // users of that state do not see a half-made request. An empty result means that nothing was
    // queued.
    return s.shared()->with([&](SupervisorShared& sh) -> std::optional<std::uint64_t> {
      auto link = sh.connections.find(relay);
      if (link == sh.connections.end()) return std::nullopt;
      const std::uint64_t id = sh.relay.next_relay_request_id;
      // The counter stops at the largest value and does not wrap to low ids that may still be in
      // use. With the counter at 7 the request gets id 7 and the next one 8; an id whose send
      // fails is not given out again.
      if (id != std::numeric_limits<std::uint64_t>::max()) ++sh.relay.next_relay_request_id;
      sh.relay.connect_attempts.insert_or_assign(
          id, RelayConnectAttempt{candidates, std::nullopt, advertised, target, candidates.size(), now});
      const auto sent = link->second.sender.try_send(net::PeerMessage::RelayConnectRequest{id, target, advertised});
      // The attempt is recorded before the send and taken back when the message was not posted, so
      // no entry waits for the reply to a request that never left.
      if (sent != PostResult::Posted) {
        sh.relay.connect_attempts.erase(id);
        return std::nullopt;
      }
      return id;
    });
  };
  std::vector<CascadeAction> actions;
  {
    // Released before carry_out is awaited, for two reasons: carry_out locks the same mutex for a
    // retry, as the local knock_at_pipe does, and a std::mutex must be unlocked by the thread that
    // locked it, while a coroutine may resume on another.
    std::lock_guard lock(state->mutex);
    actions = handle_connection_result(std::move(result), state->sets, in);
  }
  co_await carry_out(s, state, std::move(actions));
}

// ---- hub-join routes ----

std::vector<HubJoinRoute> join_routes(Shared<SupervisorShared>& shared, const HubId& hub,
                                      const std::optional<core::SocketAddr>& leave_out) {
  // The lambdas of the view refer to the locked state, so the view is built and used up inside
  // this call; only the finished routes leave it.
  return shared.with([&](SupervisorShared& sh) {
    HubJoinView view;
    view.members = sh.hub_peer_sets.peers(hub);
    view.is_connected = [&](const PeerId& peer) { return sh.connections.contains(peer); };
    view.peer_record = [&](const PeerId& peer) -> std::optional<HubJoinView::PeerRecord> {
      const auto* record = sh.peer_records.get(peer);
      if (!record) return std::nullopt;
      HubJoinView::PeerRecord out;
      // A record with port 0 still counts as a record and reports its relay ability, but without
      // an address. That differs from the empty result for a peer with no record.
      if (record->address.port != 0) out.addr = record->address;
      out.relay_capable = sh.relay.capable_peers.contains(peer);
      return out;
    };
    view.routing_addr = [&](const PeerId& peer) -> std::optional<core::SocketAddr> {
      const auto& routing = sh.discovery.routing;
      // The own id is turned away before the lookup, so the node does not offer itself as a route.
      if (peer == routing.own_id()) return std::nullopt;
      const auto* node = routing.find(peer);
      if (!node || node->addr.port == 0) return std::nullopt;
      return node->addr;
    };
    return hub_join_fallback_candidates(view, leave_out);
  });
}

// The routes of a hub join run in the join's task, which may outlive the supervisor: each
// step takes a lease on it between waits, and a road whose supervisor is gone gives false.
constexpr std::string_view kSupervisorGone = "the supervisor has stopped";

std::optional<std::vector<HubJoinRoute>> leased_join_routes(
    const SupervisorHandle& life, const HubId& hub,
    const std::optional<core::SocketAddr>& leave_out) {
  // An empty optional says that the supervisor is gone, whereas an empty list says that it runs
  // but has no route to offer. The lease ends on return.
  auto s = life->lease();
  if (!s) return std::nullopt;
  return join_routes(*s->shared(), hub, leave_out);
}

asio::awaitable<RaceResult> race_for_join(SupervisorHandle life,
                                          std::vector<core::SocketAddr> addrs, bool blocked) {
  std::optional<DirectDialContext> ctx;
  {
    // The block ends the lease before the race is awaited, so a slow dial does not hold the
    // supervisor. The context carries what the race needs.
    auto s = life->lease();
    if (!s) co_return std::unexpected(std::string(kSupervisorGone));
    ctx = direct_dial_context(*s);
  }
  co_return co_await race_links(std::move(*ctx), std::move(addrs), blocked);
}

asio::awaitable<std::expected<void, std::string>> hub_join_route_task(SupervisorHandle life,
                                                                      HubJoinRoute route,
                                                                      PendingJoin join) {
  bool blocked = false;
  {
    auto s = life->lease();
    if (!s) co_return std::unexpected(std::string(kSupervisorGone));
    // A peer that is already connected needs no dial: the join goes out under the shared lock, and
    // its result ends the task.
    if (route.kind == HubJoinRoute::Kind::ConnectedPeer) {
      auto sent = s->shared()->with(
          [&](SupervisorShared& sh) { return join_via_connected_peer(sh, route.peer, join); });
      co_return sent;
    }
    // Read here because the lease is given up before the dial.
    blocked = s->direct_paths_blocked();
  }
  std::vector<core::SocketAddr> addrs{route.addr};
  auto raced = co_await race_for_join(life, std::move(addrs), blocked);
  if (!raced) co_return std::unexpected(std::move(raced.error()));
  // Without the supervisor the link is dropped, which closes it.
  auto s = life->lease();
  if (!s) co_return std::unexpected(std::string(kSupervisorGone));
  slog()->info("attempting hub join via rendezvous peer {} {} {}", kv("peer", core::to_hex(route.peer)),
               kv("addr", route.addr.to_string()), kv("hub", core::to_hex(join.hub)));
  (*raced)->path = storage::PeerPathKind::Bootstrap;
  // Success is reported as soon as the handler has been given the link and the join. It does not
  // say that the hub has accepted the join.
  s->spawn_connection_handler(std::move(**raced), route.peer, std::move(join), true);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<bool> join_hub_via_connected_peer(SupervisorHandle life, HubId hub, Bytes token) {
  auto routes = leased_join_routes(life, hub, std::nullopt);
  if (!routes) co_return false;
  for (const auto& route : *routes) {
    // Routes that would need a dial are passed over; join_hub_via_fallback_route is the one that
    // tries them.
    if (route.kind != HubJoinRoute::Kind::ConnectedPeer) continue;
    // Named, not a temporary inside the co_await: g++ 12 destroys such a temporary twice.
    PendingJoin join{hub, token};
    // Each attempt consumes its PendingJoin, so the token is copied for every route and stays
    // available for the next.
    auto done = co_await hub_join_route_task(life, route, std::move(join));
    if (done) co_return true;
    // Once the supervisor has ended the remaining routes would fail too, so the loop stops without
    // a warning.
    if (life->ended()) co_return false;
    slog()->warn("connected hub join route failed {} {}", kv("hub", core::to_hex(hub)), kv("error", done.error()));
  }
  co_return false;
}

asio::awaitable<bool> join_hub_via_fallback_route(SupervisorHandle life, HubId hub, Bytes token,
                                                  core::SocketAddr leave_out) {
  auto routes = leased_join_routes(life, hub, leave_out);
  if (!routes) co_return false;
  // Both kinds of route are tried here, one after another in the order the candidate function
  // gave. A dial that hangs therefore holds up the routes behind it, and the first success ends
  // the loop.
  for (const auto& route : *routes) {
    // Named, not a temporary inside the co_await: g++ 12 destroys such a temporary twice.
    PendingJoin join{hub, token};
    auto done = co_await hub_join_route_task(life, route, std::move(join));
    if (done) co_return true;
    if (life->ended()) co_return false;
    slog()->warn("hub join fallback route failed {} {}", kv("hub", core::to_hex(hub)), kv("error", done.error()));
  }
  co_return false;
}

// The expected peer's own live link, when it has one.
asio::awaitable<bool> join_via_expected_peer(SupervisorHandle life, PeerId peer, HubId hub,
                                             Bytes token) {
  {
    // The lease and the lock are given up before the join is sent, so the link may be lost in
    // between. The result of the route task decides, not this check.
    auto s = life->lease();
    if (!s || !connected(*s, peer)) co_return false;
  }
  // The empty address is not used, because a ConnectedPeer route returns before the dial.
  HubJoinRoute route{HubJoinRoute::Kind::ConnectedPeer, peer, {}};
  PendingJoin join{hub, std::move(token)};
  auto done = co_await hub_join_route_task(life, route, std::move(join));
  if (done) co_return true;
  if (life->ended()) co_return false;
  slog()->warn("connected hub join route failed {} {}", kv("hub", core::to_hex(hub)), kv("error", done.error()));
  co_return false;
}

asio::awaitable<bool> relay_route_for_join(SupervisorHandle life, PeerId target, PendingJoin join) {
  // The lease is held to the end of the function, which is acceptable because nothing is awaited
  // while it lasts. A wait added here would keep the supervisor from being released.
  auto s = life->lease();
  if (!s) co_return false;
  // The result concerns the request alone; this function does not wait for a route to come up.
  const bool asked = relays::request_relay_route(*s->node(), *s->shared(), target, std::move(join),
                                                 s->settings().clock());
  co_return asked;
}

asio::awaitable<bool> assisted_connect_for_join(SupervisorHandle life, PeerId target,
                                                PendingJoin join) {
  // As in relay_route_for_join, nothing is awaited under the lease, and false also covers a
  // supervisor that is gone.
  auto s = life->lease();
  if (!s) co_return false;
  const bool asked = relays::request_relay_assisted_connect(
      *s->shared(), target, std::move(join), s->advertised_addr(), s->settings().clock());
  co_return asked;
}

// ---- invite and punch links ----

std::vector<net::EndpointCandidate> own_candidates(Supervisor& s) {
  // Collected anew on each call, so a link encoded after an address change carries the new one.
  return discovery::local_endpoint_candidates(s.advertised_addr(), s.bind_addr(),
                                              s.arms()->seams.interface_addrs);
}

core::SocketAddr primary_addr(Supervisor& s) {
  const auto advertised = s.advertised_addr();
  // An advertised port of 0 selects the bound address: with port 0 advertised and the socket bound
  // to port 4000, the link names the bound address with port 4000.
  return advertised.port != 0 ? advertised : s.bind_addr();
}

std::string encode_punch(Supervisor& s, const HubId& hub) {
  auto link = discovery::encode_punch_link(s.local_id(), primary_addr(s), hub, own_candidates(s));
  // A failed encoding gives an empty string and no log line, so the caller has to test for
  // emptiness. encode_invite returns an empty optional and logs a warning.
  return link ? std::move(*link) : std::string();
}

std::optional<std::string> encode_invite(Supervisor& s, const InviteSignalingPlan& plan) {
  auto link = discovery::encode_invite_link(s.local_id(), primary_addr(s), plan.hub, plan.token, own_candidates(s),
                                            plan.expiry_ms, std::nullopt);
  if (!link) {
    slog()->warn("could not encode the invite link {}", kv("error", link.error()));
    return std::nullopt;
  }
  return std::move(*link);
}

std::expected<InviteLinkInfo, std::string> decode_invite(std::string_view text) {
  auto link = discovery::decode_invite_link(text);
  if (!link) return std::unexpected(std::move(link.error()));
  InviteLinkInfo info;
  info.inviter = link->peer_id;
  info.addr = link->addr;
  info.hub = link->hub_id;
  info.token = std::move(link->token);
  info.expiry = link->expires_at;
  // The candidates keep their order and are reduced to address and priority.
  for (const auto& c : link->candidates) info.candidates.emplace_back(c.addr, c.priority);
  return info;
}

// ---- the mailbox ----

void publish_code(Supervisor& s, const StatePtr& state, const InviteSignalingPlan& plan) {
  // Without a link there is nothing to store, and without endpoints nowhere to store it; either
  // case returns without spawning a task.
  if (!plan.link || plan.endpoints.empty()) return;
  MailboxPublisher in;
  in.servers = plan.endpoints;
  in.code = discovery::short_invite_code(plan.token);
  in.link = *plan.link;
  in.expires_at_ms = plan.expiry_ms;
  // The task is given a clock and not a reading, so it can compare the expiry with the current
  // time while it runs.
  in.now_unix_ms = unix_clock(s, *state);
  in.publish = state->edges.publish;
  asio::co_spawn(asio::make_strand(s.executor()), publish_invite_code(std::move(in)), asio::detached);
}

void poll_code(Supervisor& s, const StatePtr& state, std::vector<std::string> endpoints, std::string code) {
  // The task reports through the event sender and owns its other inputs, so it does not depend on
  // the supervisor's lifetime.
  MailboxPoller in;
  in.servers = std::move(endpoints);
  in.code = std::move(code);
  in.fetch = state->edges.fetch_notes;
  in.events = s.event_sender();
  in.failures = state->fetch_failures;
  asio::co_spawn(asio::make_strand(s.executor()), poll_invite_code_mailbox(std::move(in)), asio::detached);
}

void start_signaling(Supervisor& s, const StatePtr& state, InviteSignalingPlan plan) {
  SignalingRun run;
  run.plan = std::move(plan);
  run.timings = state->edges.signaling;
  // Passed as a function, so the task can ask for the advertised address when it needs it and is
  // not tied to the value at the start.
  run.advertised = [watch = s.advertised_watch().subscribe(s.executor())] { return watch.borrow(); };
  // Copied out of the supervisor first, so that the closure below does not refer to it.
  auto interfaces = s.arms()->seams.interface_addrs;
  run.candidates = [interfaces](const core::SocketAddr& advertised, const core::SocketAddr& bound) {
    return discovery::local_endpoint_candidates(advertised, bound, interfaces);
  };
  auto shared = s.shared();
  // Captures the shared state and not the supervisor, unlike the check in knock_context, because
  // this one is called from a detached task.
  run.is_connected = [shared](const PeerId& peer) {
    return shared->with([&](SupervisorShared& sh) { return sh.connections.contains(peer); });
  };
  run.commands = s.command_sender();
  run.events = s.event_sender();
  run.results = s.connection_result_sender();
  run.publish = state->edges.publish;
  run.poll = state->edges.poll;
  run.dial = pipe_dialer(s, state);
  run.publish_failures = state->publish_failures;
  asio::co_spawn(asio::make_strand(s.executor()), invite_join_signaling_task(std::move(run)), asio::detached);
}

void fill_edges(EstablishEdges& edges) {
  // An edge the caller has supplied is kept; the defaults that use the real network go into the
  // empty ones.
  if (!edges.dial_pipe) {
    edges.dial_pipe = [](net::TcpTlsConfigs tls, std::string url, std::string token,
                         bool initiator) -> asio::awaitable<std::expected<LinkPtr, std::string>> {
      // The executor of the awaiting task, so that the finished pipe link is bound to the same
      // strand the dial ran on.
      auto executor = co_await asio::this_coro::executor;
      auto piped = co_await net::dial_through_pipe(std::move(url), std::move(token), std::move(tls), initiator);
      if (!piped) co_return std::unexpected(std::move(piped.error()));
      co_return accepted_link(std::move(piped->link), piped->peer_certificate_hash, piped->own_certificate_hash,
                              executor, LinkTransport::Pipe);
    };
  }
  if (!edges.publish) {
    edges.publish = [](std::string server, std::string topic, std::string body) {
      return discovery::signaling_publish(std::move(server), std::move(topic), std::move(body));
    };
  }
  if (!edges.fetch_notes) {
    edges.fetch_notes = [](std::string server, std::string topic) {
      return discovery::signaling_notes(std::move(server), std::move(topic));
    };
  }
  if (!edges.poll) {
    edges.poll = [](std::string server, std::string topic, std::uint64_t since) {
      return discovery::signaling_poll(std::move(server), std::move(topic), since);
    };
  }
  if (!edges.follow) {
    edges.follow = [](std::string server,
                      std::string topic) -> asio::awaitable<std::expected<FollowLines, std::string>> {
      auto follow = co_await discovery::signaling_follow(std::move(server), std::move(topic), 60,
                                                         std::chrono::seconds(100));
      if (!follow) co_return std::unexpected(std::move(follow.error()));
      // The stream moves into shared ownership because FollowLines calls next() on it again and
      // again. FollowLines must outlive each such call, as it does in follow_knocks, where it is
      // declared outside the read loop.
      auto stream = std::make_shared<discovery::SignalingFollow>(std::move(*follow));
      co_return FollowLines([stream] { return stream->next(); });
    };
  }
}

}  // namespace

LinkPtr accepted_link(net::PeerLink link, net::CertificateHash peer_hash, net::CertificateHash own_hash,
                      asio::any_io_executor executor, LinkTransport kind) {
  // Read first, because the braces below are evaluated from left to right and the link has already
  // been moved when the remote field is filled.
  const core::SocketAddr remote = link.peer_addr();
  return std::make_shared<AcceptedConnection>(AcceptedConnection{
      kind, std::move(link), remote, peer_hash, own_hash, std::move(executor), nullptr});
}

// Custom seams and arms must be set before this call, since a filled slot is not replaced. Should
// a second call find them all filled, the earlier closures stay in use with their earlier state,
// and the state it returns is attached to none of them.
std::shared_ptr<EstablishState> install_establish_seams(SupervisorSeams& seams, EstablishEdges edges) {
  auto state = std::make_shared<EstablishState>();
  fill_edges(edges);
  state->edges = std::move(edges);
  if (!seams.cascade_reconnect_member) {
    // The closures hold the state by shared pointer, so it lives as long as the longest-lived of
    // them or of the tasks they start.
    seams.cascade_reconnect_member = [state](Supervisor& s, EstablishResult result) {
      return handle_result(s, state, std::move(result));
    };
  }
  if (!seams.lan_beacon_and_punch_pass) {
    seams.lan_beacon_and_punch_pass = [state](Supervisor& s) { return lan_beacon_and_punch_pass(s, *state); };
  }
  if (!seams.knock_at_pipe) {
    seams.knock_at_pipe = [state](Supervisor& s, PeerId peer, std::optional<PendingJoin>) {
      return knock_at_pipe(s, state, peer);
    };
  }
  if (!seams.spawn_knock_follower) {
    seams.spawn_knock_follower = [state](Supervisor& s) { return spawn_knock_follower(s, state); };
  }
  auto& arms = seams.arms;
  // The dial task reads the supervisor only while it is made.
  if (!arms.dial) {
    arms.dial = [](Supervisor& s, DialRequest request) {
      // The lambda is not a coroutine, so the context is taken at the call; the returned task owns
      // it and can be started later.
      return dial_task(direct_dial_context(s), s.connection_result_sender(), std::move(request));
    };
  }
  // The arms assigned as plain functions need no EstablishState: they reach the supervisor through
  // the handle or reference passed to each call. The ones that capture the state do so for its
  // edges, answers or failure records.
  if (!arms.race_direct_paths) arms.race_direct_paths = &race_for_join;
  if (!arms.join_via_connected_peer) arms.join_via_connected_peer = &join_hub_via_connected_peer;
  if (!arms.hub_join_route) arms.hub_join_route = &join_via_expected_peer;
  if (!arms.join_via_fallback_route) arms.join_via_fallback_route = &join_hub_via_fallback_route;
  if (!arms.request_relay_route) arms.request_relay_route = &relay_route_for_join;
  if (!arms.request_relay_assisted_connect)
    arms.request_relay_assisted_connect = &assisted_connect_for_join;
  if (!arms.encode_punch_link) arms.encode_punch_link = &encode_punch;
  if (!arms.encode_invite_link) arms.encode_invite_link = &encode_invite;
  if (!arms.decode_invite_link) arms.decode_invite_link = &decode_invite;
  if (!arms.poll_invite_code_mailbox) {
    arms.poll_invite_code_mailbox = [state](Supervisor& s, std::vector<std::string> endpoints, std::string code) {
      poll_code(s, state, std::move(endpoints), std::move(code));
    };
  }
  if (!arms.publish_invite_code) {
    arms.publish_invite_code = [state](Supervisor& s, const InviteSignalingPlan& plan) {
      publish_code(s, state, plan);
    };
  }
  if (!arms.invite_join_signaling_task) {
    arms.invite_join_signaling_task = [state](Supervisor& s, InviteSignalingPlan plan) {
      start_signaling(s, state, std::move(plan));
    };
  }
  if (!arms.answer_knock) {
    arms.answer_knock = [state](Supervisor& s, OpenedKnock knock) { answer_knock(s, state, std::move(knock)); };
  }
  // Returned so that the caller can reach the same state the installed closures work on.
  return state;
}

}  // namespace vovere::establish
