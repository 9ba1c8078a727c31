// Hub joins and invites, and knocks. The join ladder runs as its own task, so a slow road
// never holds up the command queue; knocks are published off the loop too.
#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "net/discovery/signaling.hpp"
#include "net/runtime.hpp"
#include "storage/preferences.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/arms/install.hpp"
#include "supervisor/rendezvous_endpoints.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/supervisor_routines.hpp"

namespace vovere::supervisor {

namespace {

// Looked up once: the registry lookup takes a lock.
const std::shared_ptr<spdlog::logger>& slog() {
  static const auto logger = log::get("vovere::supervisor");
  return logger;
}

std::string peer_text(const std::optional<PeerId>& peer) {
  return peer ? core::to_hex(*peer) : std::string("none");
}

std::vector<std::string> stored_endpoints(Supervisor& s) {
  auto preferences = storage::restore_app_preferences(s.database(), s.storage_key());
  return notification_endpoints(preferences.relay_endpoints, storage::RelayDefaultUrls{});
}

// Whether the node still stores the invite with a deadline that has passed: its inviter's
// signaling window is then zero rather than a fresh day.
bool stored_invite_expired(app::Node& node, const app::InviteId& invite, std::uint64_t now) {
  auto store = node.local_secrets();
  if (!store) return false;
  auto it = store->invite_keys.find(invite);
  return it != store->invite_keys.end() && it->second.expires_at <= now;
}

asio::awaitable<void> join_with_invite_code(Supervisor& s, ArmContext& c,
                                            SupervisorCommand::JoinWithInviteCode& m) {
  c.seams.poll_invite_code_mailbox(s, stored_endpoints(s), m.code);
  co_return;
}

asio::awaitable<void> join_via_invite_link(Supervisor& s, ArmContext& c,
                                           SupervisorCommand::JoinViaInviteLink& m) {
  auto link = c.seams.decode_invite_link(m.link);
  if (!link) {
    slog()->warn("failed to parse invite link {}", log::kv("error", link.error()));
    {
      NodeEvent event = NodeEvent::HubJoinRejected{fmt::format("Invalid invite link: {}", link.error())};
      co_await s.event_sender().send(std::move(event));
    }
    co_return;
  }
  if (deadline_passed(link->expiry, s.settings().clock())) {
    {
      NodeEvent event = NodeEvent::HubJoinRejected{"Invite link has expired"};
      co_await s.event_sender().send(std::move(event));
    }
    co_return;
  }
  auto ranked = link->candidates;
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<core::SocketAddr> addresses;
  for (const auto& [a, priority] : ranked)
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  const auto primary = addresses.empty() ? link->addr : addresses.front();
  auto candidates = candidate_addresses(primary, addresses);
  slog()->info("joining via invite link {} {} {}", log::kv("hub", core::to_hex(link->hub)),
               log::kv("peer", core::to_hex(link->inviter)), log::kv("addr", primary.to_string()));
  s.queue_follow_up(SupervisorCommand::JoinHub{std::move(candidates), std::move(link->token),
                                                primary, link->hub, link->inviter});
}

bool linked(Supervisor& s, const PeerId& peer) {
  return s.shared()->with([&](SupervisorShared& sh) { return sh.connections.contains(peer); });
}

// The join waits for the first link to `peer` whose greeting completes from now on, unless a
// link is up already: then false, and the caller sends it over that link.
bool hold_join_for(Supervisor& s, const PeerId& peer, const PendingJoin& join) {
  return s.shared()->with([&](SupervisorShared& sh) {
    if (sh.connections.contains(peer)) return false;
    sh.joins.pending_joins.insert_or_assign(peer, join);
    return true;
  });
}

// Whether a link to `peer` carries the held join, or is up to carry it.
bool join_underway(Supervisor& s, const PeerId& peer, const PendingJoin& join) {
  return s.shared()->with([&](SupervisorShared& sh) {
    if (sh.connections.contains(peer)) return true;
    auto held = sh.joins.pending_joins.find(peer);
    return held == sh.joins.pending_joins.end() || !(held->second == join);
  });
}

// Ends once `peer` has a registered link, or when cancelled.
asio::awaitable<void> until_linked(SupervisorHandle life, PeerId peer) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto s = life->lease();
      if (s && linked(*s, peer)) co_return;
    }
    timer.expires_after(std::chrono::milliseconds(50));
    auto [ec] = co_await timer.async_wait(net::use_tuple);
    if (ec) co_return;
  }
}

// The roads of one join, tried in turn until one carries it. The join may outlive the
// supervisor: it takes a lease on it between its waits, and ends quietly once it is gone.
//
// With an expected peer the join is held for it before the direct race, so that whichever
// link to the inviter comes up first (the race, a punch from either side, the pipe or a
// relay) carries it at once; the race ends when such a link is up, and a road that fails
// counts only while no link is.
asio::awaitable<void> join_ladder(SupervisorHandle life, std::shared_ptr<ArmContext> context,
                                  SupervisorCommand::JoinHub m,
                                  std::vector<core::SocketAddr> candidates) {
  using namespace asio::experimental::awaitable_operators;
  auto& seams = context->seams;
  const PendingJoin join{m.hub, m.token};
  if (co_await seams.join_via_connected_peer(life, m.hub, m.token)) co_return;
  if (life->ended()) co_return;
  if (m.expected_peer && co_await seams.hub_join_route(life, *m.expected_peer, m.hub, m.token))
    co_return;
  bool blocked = false;
  bool up = false;
  {
    auto s = life->lease();
    if (!s) co_return;
    blocked = s->direct_paths_blocked();
    up = m.expected_peer && !hold_join_for(*s, *m.expected_peer, join);
  }
  if (up) {
    // A link came up since the route above was tried.
    if (co_await seams.hub_join_route(life, *m.expected_peer, m.hub, m.token)) co_return;
    auto s = life->lease();
    if (!s) co_return;
    (void)hold_join_for(*s, *m.expected_peer, join);
  }
  std::optional<std::expected<std::shared_ptr<AcceptedConnection>, std::string>> raced;
  if (m.expected_peer) {
    auto first = co_await (seams.race_direct_paths(life, candidates, blocked) ||
                           until_linked(life, *m.expected_peer));
    if (first.index() == 0) raced = std::move(std::get<0>(first));
  } else {
    raced = co_await seams.race_direct_paths(life, candidates, blocked);
  }
  if (raced && *raced) {
    auto link = std::move(**raced);
    link->path = storage::PeerPathKind::Bootstrap;
    // Without the supervisor the link is dropped, which closes it.
    auto s = life->lease();
    if (!s) co_return;
    // One link per pair: when another link to the inviter is up, it carries the join and this
    // one is dropped; else this one takes the held join.
    const bool other_link = m.expected_peer && s->shared()->with([&](SupervisorShared& sh) {
      if (sh.connections.contains(*m.expected_peer)) return true;
      sh.joins.pending_joins.erase(*m.expected_peer);
      return false;
    });
    if (!other_link) s->spawn_connection_handler(std::move(*link), m.expected_peer, join, true);
    co_return;
  }
  if (life->ended()) co_return;
  if (m.expected_peer) {
    auto s = life->lease();
    if (!s || join_underway(*s, *m.expected_peer, join)) co_return;
  }
  slog()->warn("join connection failed {} {}", log::kv("addr", m.addr.to_string()),
               log::kv("error", raced ? raced->error() : std::string("no link")));
  if (co_await seams.join_via_fallback_route(life, m.hub, m.token, m.addr)) co_return;
  if (m.expected_peer) {
    if (co_await seams.request_relay_route(life, *m.expected_peer, join)) co_return;
    if (co_await seams.request_relay_assisted_connect(life, *m.expected_peer, join)) co_return;
  }
  std::string link;
  std::optional<ChannelSender<NodeEvent>> events;
  {
    auto s = life->lease();
    if (!s) co_return;
    if (s->node()->hub_exists(m.hub)) {
      if (m.expected_peer)
        s->shared()->with([&](SupervisorShared& sh) {
          auto it = sh.joins.pending_joins.find(*m.expected_peer);
          if (it != sh.joins.pending_joins.end() && it->second == join)
            sh.joins.pending_joins.erase(it);
        });
      co_return;
    }
    up = m.expected_peer && !hold_join_for(*s, *m.expected_peer, join);
    if (!up) {
      link = seams.encode_punch_link(*s, m.hub);
      events = s->event_sender();
    }
    if (!up && m.expected_peer) {
      const auto peer = *m.expected_peer;
      const auto now = std::chrono::steady_clock::now();
      NatPunchEntry target;
      target.addresses = candidates;
      target.started = now;
      target.last_attempt = now;
      target.address = m.addr;
      target.peer = peer;
      target.hub = m.hub;
      target.from_join = true;
      std::lock_guard lock(context->punch_mutex);
      prune_punch_targets(context->punch_list, peer);
      context->punch_list.push_back(std::move(target));
    }
  }
  if (up) {
    // The inviter is linked now: no punch link for the user to pass on.
    (void)co_await seams.hub_join_route(life, *m.expected_peer, m.hub, m.token);
    co_return;
  }
  NodeEvent event = NodeEvent::NatPunchNeeded{std::move(link), m.addr};
  co_await events->send(std::move(event));
}

asio::awaitable<void> join_hub(Supervisor& s, ArmContext& c, SupervisorCommand::JoinHub& m) {
  auto candidates = candidate_addresses(m.addr, m.addresses);
  if (m.token.size() >= 96 && m.expected_peer) {
    // What the send step seals to the inviter with until the two know each other's keys:
    // the invite id (bytes 0 to 31) and the invite's public key (bytes 64 to 95).
    RelayBootstrap bootstrap;
    bootstrap.hub = m.hub;
    std::copy_n(m.token.begin(), 32, bootstrap.invite_id.begin());
    std::copy_n(m.token.begin() + 64, 32, bootstrap.invite_public.begin());
    bootstrap.expires_at = s.settings().clock() + kRelayBootstrapLifetimeMs;
    s.shared()->with(
        [&](SupervisorShared& sh) { sh.relay.bootstraps.insert_or_assign(*m.expected_peer, bootstrap); });
  }
  if (slog()->should_log(spdlog::level::info))
    slog()->info("joining hub {} {} {}", log::kv("addr", m.addr.to_string()),
                 log::kv("hub", core::to_hex(m.hub)), log::kv("expected_peer", peer_text(m.expected_peer)));
  asio::co_spawn(s.executor(),
                 join_ladder(s.life(), c.shared_from_this(), std::move(m), std::move(candidates)),
                 [](std::exception_ptr error) {
                   if (error) slog()->warn("join task ended by an exception");
                 });
  co_return;
}

asio::awaitable<void> start_invite_signaling(Supervisor& s, ArmContext& c,
                                             SupervisorCommand::StartInviteSignaling& m) {
  const auto now = s.settings().clock();
  InviteSignalingPlan plan;
  plan.inviter = m.inviter;
  plan.role = m.inviter ? "inviter" : "joiner";
  plan.local_id = s.local_id();
  plan.hub = m.hub;
  plan.token = m.token;
  plan.advertised = s.advertised_addr();
  plan.listen = s.bind_addr();
  if (!m.inviter) plan.join = PendingJoin{m.hub, m.token};
  plan.endpoints = stored_endpoints(s);
  if (!s.rendezvous().pipe_urls.empty()) plan.pipe_url = s.rendezvous().pipe_urls.front();
  std::optional<std::uint64_t> deadline;
  bool expired = false;
  if (m.token.size() >= 32) {
    app::InviteId invite{};
    std::copy_n(m.token.begin(), invite.size(), invite.begin());
    deadline = s.node()->active_invite_deadline(invite);
    if (!deadline && m.inviter) expired = stored_invite_expired(*s.node(), invite, now);
  }
  plan.expiry_ms = expired ? now : expiry_or_default(deadline, now);
  plan.window = m.inviter ? std::chrono::milliseconds(plan.expiry_ms > now ? plan.expiry_ms - now : 0)
                          : std::chrono::milliseconds(kJoinerSignalingWindow);
  if (m.inviter) {
    plan.link = m.link ? m.link : c.seams.encode_invite_link(s, plan);
    if (plan.link) c.seams.publish_invite_code(s, plan);
  }
  std::string servers;
  for (const auto& e : plan.endpoints) servers += (servers.empty() ? "" : ", ") + e;
  slog()->info("signaling started — exchanging addresses with peer {} {} {}",
               log::kv("topic", net::discovery::signaling_topic(plan.token)),
               log::kv("role", plan.role), log::kv("servers", servers));
  c.seams.invite_join_signaling_task(s, std::move(plan));
  co_return;
}

asio::awaitable<void> answer_knock(Supervisor& s, ArmContext& c, SupervisorCommand::AnswerKnock& m) {
  c.seams.answer_knock(s, std::move(m.knock));
  co_return;
}

// Publishing a knock waits on the rendezvous service, so it runs beside the loop; the seam
// reads the supervisor only while called.
asio::awaitable<void> knock(Supervisor& s, ArmContext&, SupervisorCommand::Knock& m) {
  auto task = s.seams().knock_at_pipe(s, m.peer, std::nullopt);
  asio::co_spawn(s.executor(), std::move(task), asio::detached);
  co_return;
}

}  // namespace

void install_join_arms(Supervisor& s, const std::shared_ptr<ArmContext>& context) {
  install(s, context, &join_with_invite_code);
  install(s, context, &join_via_invite_link);
  install(s, context, &join_hub);
  install(s, context, &start_invite_signaling);
  install(s, context, &answer_knock);
  install(s, context, &knock);
}

}  // namespace vovere::supervisor
