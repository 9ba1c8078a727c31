// Channel messages and published events to the hub's peers, and forgetting hubs after a
// membership change.
#include <algorithm>

#include "core/log.hpp"
#include "storage/archive_updates.hpp"
#include "storage/history_sealing.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/arms/install.hpp"
#include "supervisor/forget_hub.hpp"
#include "supervisor/store_forward_caching.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/supervisor_routines.hpp"

namespace vovere::supervisor {

namespace {

// Looked up once: the registry lookup takes a lock.
const std::shared_ptr<spdlog::logger>& slog() {
  static const auto logger = log::get("vovere::supervisor");
  return logger;
}

std::vector<PeerId> sorted(const events::PeerIdSet& set) {
  std::vector<PeerId> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The own copy in the archive, when this node can open it: a step for the kept connection.
KeptDatabase::Step archive_own_copy(Supervisor& s, app::ChannelMessageFields fields) {
  return [node = s.node(), key = s.storage_key(), at = s.settings().clock(),
          fields = std::move(fields)](storage::Database& db) -> std::string {
    auto plain = node->open_channel_message(fields);
    if (!plain) return {};
    auto name = node->peer_display_name(fields.sender);
    auto label = name ? *name : core::to_hex(fields.sender);
    auto stored = storage::archive_insert_if_absent(db, key, fields.message_id, fields.hub_id, fields.channel_id,
                                                    fields.sender, label, at, storage::utf8_lossy(*plain));
    return stored ? std::string() : stored.error().full_text();
  };
}

// Sends waiting right behind one another are taken together, at most this many.
constexpr std::size_t kGroupedSends = 32;

asio::awaitable<void> send_channel_message(Supervisor& s, ArmContext& c,
                                           SupervisorCommand::SendChannelMessage& m) {
  // The sends already waiting behind this one come along, so that their own copies share one
  // transaction of the archive.
  std::vector<net::PeerMessage::ChannelMessage> group;
  group.push_back(std::move(m.message));
  while (group.size() < kGroupedSends) {
    auto next = s.next_command_if(
        [](const SupervisorCommand& command) { return command.is<SupervisorCommand::SendChannelMessage>(); });
    if (!next) break;
    group.push_back(std::move(next->get_if<SupervisorCommand::SendChannelMessage>()->message));
  }
  std::vector<KeptDatabase::Step> steps;
  steps.reserve(group.size());
  for (const auto& msg : group) {
    if (slog()->should_log(spdlog::level::debug))
      slog()->debug("broadcasting channel message {} {} {}", log::kv("hub", core::to_hex(msg.hub_id)),
                    log::kv("channel", core::to_hex(msg.channel_id)), log::kv("bytes", msg.ciphertext.size()));
    s.shared()->with([&](SupervisorShared& sh) { (void)sh.seen_ids.mark_message_seen(msg.message_id); });
    steps.push_back(archive_own_copy(s, app::ChannelMessageFields{msg.hub_id, msg.channel_id, msg.message_id,
                                                                  msg.sender, msg.counter, msg.ciphertext,
                                                                  msg.signature}));
  }
  // Each own copy is opened and archived first, and its row committed before any copy of it
  // leaves, sent or held: a copy a peer holds is never missing from this node's archive after
  // a crash, and a reaction or receipt coming back finds its row. A held copy leaves as soon
  // as its member registers, so the copies for offline members are filed only after the
  // commit, in the same step that takes the recipients: a member that registered meanwhile is
  // sent the message, one that registers later takes its held copy.
  const auto executor = co_await asio::this_coro::executor;
  auto archived = s.kept_database()->queue(executor, std::move(steps));
  for (std::size_t k = 0; k < group.size(); ++k) {
    auto& msg = group[k];
    auto stored = co_await archived[k].result();
    if (!stored || !stored->empty())
      slog()->warn("failed to persist local channel message {}",
                   log::kv("error", stored ? *stored : stored.error()));
    const app::ChannelMessageFields fields{msg.hub_id,  msg.channel_id, msg.message_id, msg.sender,
                                           msg.counter, msg.ciphertext, msg.signature};
    const auto members = s.node()->list_members(msg.hub_id);
    const auto now_s = s.settings().clock() / 1000;
    auto recipients = s.shared()->with([&](SupervisorShared& sh) {
      auto connected = sh.hub_peers.peers(events::PeerScope::hub(msg.hub_id));
      cache_for_offline_members(sh.store_forward, s.local_id(), members, connected, fields, now_s);
      return sorted(connected);
    });
    net::PeerMessage message = std::move(msg);
    for (std::size_t i = 0; i < recipients.size(); ++i) {
      net::PeerMessage copy = i + 1 < recipients.size() ? message : std::move(message);
      (void)co_await c.seams.send_to_peer(s, recipients[i], std::move(copy));
    }
  }
}

asio::awaitable<void> publish_event(Supervisor& s, ArmContext& c, SupervisorCommand::PublishEvent& m) {
  events::PeerScope scope = events::PeerScope::all();
  if (m.hub) {
    slog()->debug("publishing hub event {}", log::kv("hub", core::to_hex(*m.hub)));
    scope = events::PeerScope::hub(*m.hub);
  } else {
    slog()->debug("publishing global identity event");
  }
  const net::PeerMessage notice = net::PeerMessage::EventNotice{m.event.id()};
  auto recipients = s.shared()->with([&](SupervisorShared& sh) { return sorted(sh.hub_peers.peers(scope)); });
  for (const auto& peer : recipients) (void)co_await c.seams.send_to_peer(s, peer, notice);
  if (!m.hub) co_return;
  if (auto banned = decode_ban_details(m.event)) {
    net::PeerMessage::EventBatch batch;
    batch.events.push_back(m.event);
    (void)co_await c.seams.send_to_peer(s, *banned, std::move(batch));
    std::vector<HubId> hubs;
    hubs.push_back(*m.hub);
    co_await s.forget_hub(std::move(hubs));
  }
}

}  // namespace

asio::awaitable<void> forget_hubs(const LinkHandles& h, std::vector<HubId> hubs) {
  for (const auto& hub : hubs) {
    switch (local_membership(*h.node, hub)) {
      case LocalMembership::NotHeld:
        break;
      case LocalMembership::Member:
        h.shared->with([&](SupervisorShared& sh) { detach_inactive_peers(*h.node, sh.hub_peers, hub); });
        break;
      case LocalMembership::Removed: {
        auto forgotten = forget_removed_hub(*h.node, hub);
        h.shared->with([&](SupervisorShared& sh) { detach_local_node(sh.hub_peers, h.local_id, hub); });
        {
          NodeEvent event = NodeEvent::StatusText{forgotten_hub_status_text(forgotten)};
          co_await h.events.send(std::move(event));
        }
        {
          NodeEvent event = NodeEvent::HubsChanged{hub};
          co_await h.events.send(std::move(event));
        }
        break;
      }
    }
  }
}

asio::awaitable<void> Supervisor::forget_hub(std::vector<HubId> hubs) {
  co_await forget_hubs(link_handles(), std::move(hubs));
}

void install_message_arms(Supervisor& s, const std::shared_ptr<ArmContext>& context) {
  install(s, context, &send_channel_message);
  install(s, context, &publish_event);
}

}  // namespace vovere::supervisor
