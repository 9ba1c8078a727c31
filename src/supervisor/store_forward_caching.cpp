/*
 * Gives channel messages a second chance at peers that may have missed them, through two ways into
 * the store-forward cache. Sent messages wait in a bounded queue per peer until a requeue moves
 * the recent ones over; unreachable members get a cached copy at once. No function here takes a
 * lock, so the caller must guard the queues and the cache.
 */
#include "supervisor/store_forward_caching.hpp"

#include <utility>

#include "core/log.hpp"

namespace vovere::supervisor {

void push_recent_send(RecentSendQueues& queues, const PeerId& peer, std::uint64_t now_ms,
                      storage::HeldMessage message) {
  auto& queue = queues[peer];
  queue.emplace_back(now_ms, std::move(message));
  while (queue.size() > kRecentSendsPerPeer) queue.pop_front();
}

void requeue_to_store_forward(RecentSendQueues& queues, storage::StoreForwardCache& cache,
                              const PeerId& peer, std::uint64_t now_ms) {
  // Taking the whole queue out means a second call finds nothing to requeue; entries skipped below
  // are discarded with it.
  auto node = queues.extract(peer);
  if (node.empty()) return;
  for (auto& [queued_at_ms, message] : node.mapped()) {
    // A clock that went back counts as age 0: queued at 7000, now 5000, the message is kept
    // instead of the subtraction wrapping.
    const std::uint64_t age = now_ms > queued_at_ms ? now_ms - queued_at_ms : 0;
    // A `now_ms` of 0 turns the age limit off; an age equal to the limit still passes.
    if (now_ms != 0 && age > kRecentSendRequeueMs) continue;
    (void)storage::add_store_forward_entry(cache, std::move(message));
  }
}

storage::HeldMessage held_message_for(const app::ChannelMessageFields& message,
                                      const PeerId& recipient, std::uint64_t now_secs) {
  storage::HeldMessage held;
  held.message_id = message.message_id;
  held.recipient = recipient;
  held.hub_id = message.hub_id;
  held.channel_id = message.channel_id;
  held.content = message.sealed_content;
  held.sender = message.sender;
  held.index = message.index;
  held.signature = message.signature;
  // Seconds, unlike the milliseconds of the recent-send queues.
  held.stored_at = now_secs;
  held.ttl_secs = storage::kOfflineTtlSecs;
  return held;
}

app::ChannelMessageFields channel_message_fields(const storage::HeldMessage& held) {
  // Filled by position, so the order must follow the struct's declaration.
  return app::ChannelMessageFields{held.hub_id, held.channel_id, held.message_id, held.sender,
                                   held.index,  held.content,    held.signature};
}

void cache_for_offline_members(storage::StoreForwardCache& cache, const PeerId& local_peer,
                               const std::vector<PeerId>& members,
                               const events::PeerIdSet& reachable,
                               const app::ChannelMessageFields& message, std::uint64_t now_secs) {
  for (const auto& member : members) {
    if (member == local_peer || member == message.sender) continue;
    if (reachable.contains(member)) continue;
    auto added = storage::add_store_forward_entry(cache, held_message_for(message, member, now_secs));
    // One member's failure is only logged; the rest still get their copies.
    if (!added) {
      log::get("vovere::supervisor")
          ->debug("failed to cache channel message for offline peer {} {} {}",
                  log::kv("peer", core::to_hex(member)),
                  log::kv("message", core::to_hex(message.message_id)),
                  log::kv("error", added.error()));
    }
  }
}

}  // namespace vovere::supervisor
