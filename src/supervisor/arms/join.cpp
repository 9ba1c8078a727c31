// Hub joins and invites, and knocks. The join ladder runs as its own task, so a slow road
// never holds up the command queue; knocks are published off the loop too.
#include <algorithm>

#include "core/log.hpp"
#include "net/discovery/signaling.hpp"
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

// The roads of one join, tried in turn until one carries it. The join may outlive the
// supervisor: it takes a lease on it between its waits, and ends quietly once it is gone.
asio::awaitable<void> join_ladder(SupervisorHandle life, std::shared_ptr<ArmContext> context,
                                  SupervisorCommand::JoinHub m,
                                  std::vector<core::SocketAddr> candidates) {
  auto& seams = context->seams;
  if (co_await seams.join_via_connected_peer(life, m.hub, m.token)) co_return;
  if (life->ended()) co_return;
  if (m.expected_peer && co_await seams.hub_join_route(life, *m.expected_peer, m.hub, m.token))
    co_return;
  bool blocked = false;
  {
    auto s = life->lease();
    if (!s) co_return;
    blocked = s->direct_paths_blocked();
  }
  auto raced = co_await seams.race_direct_paths(life, candidates, blocked);
  if (raced) {
    auto link = std::move(*raced);
    link->path = storage::PeerPathKind::Bootstrap;
    // Without the supervisor the link is dropped, which closes it.
    auto s = life->lease();
    if (s)
      s->spawn_connection_handler(std::move(*link), m.expected_peer, PendingJoin{m.hub, m.token},
                                  true);
    co_return;
  }
  if (life->ended()) co_return;
  slog()->warn("join connection failed {} {}", log::kv("addr", m.addr.to_string()),
               log::kv("error", raced.error()));
  if (co_await seams.join_via_fallback_route(life, m.hub, m.token, m.addr)) co_return;
  if (m.expected_peer) {
    const PendingJoin join{m.hub, m.token};
    if (co_await seams.request_relay_route(life, *m.expected_peer, join)) co_return;
    if (co_await seams.request_relay_assisted_connect(life, *m.expected_peer, join)) co_return;
  }
  std::string link;
  std::optional<ChannelSender<NodeEvent>> events;
  {
    auto s = life->lease();
    if (!s || s->node()->hub_exists(m.hub)) co_return;
    link = seams.encode_punch_link(*s, m.hub);
    events = s->event_sender();
    if (m.expected_peer) {
      const auto peer = *m.expected_peer;
      s->shared()->with([&](SupervisorShared& sh) {
        sh.joins.pending_joins[peer] = PendingJoin{m.hub, m.token};
      });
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
