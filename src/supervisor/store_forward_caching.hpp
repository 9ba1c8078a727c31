#pragma once
// Filing channel messages for hub members that cannot be reached now, and filing again what
// was sent to a peer shortly before its link ended. Every routine runs under the caller's
// shared-state lock and never waits.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "app/node.hpp"
#include "core/keyed_hash.hpp"
#include "events/peer_key_index.hpp"
#include "storage/store_forward.hpp"

namespace vovere::supervisor {

using events::PeerId;

// Channel messages sent to a peer, each with the time it was queued (Unix ms), kept for a
// while in case the link breaks.
using RecentSendQueue = std::deque<std::pair<std::uint64_t, storage::HeldMessage>>;
using RecentSendQueues = core::KeyedMap<PeerId, RecentSendQueue>;

inline constexpr std::size_t kRecentSendsPerPeer = 512;
// Items sent this recently (or exactly this long ago) are filed again.
inline constexpr std::uint64_t kRecentSendRequeueMs = 60'000;

// Appends to the peer's queue; beyond 512 items the oldest goes.
void push_recent_send(RecentSendQueues& queues, const PeerId& peer, std::uint64_t now_ms,
                      storage::HeldMessage message);

// Removes the peer's queue and files its items of the last 60 s back into the cache (all of
// them when `now_ms` is 0, a clock before 1970). Refusals are dropped.
void requeue_to_store_forward(RecentSendQueues& queues, storage::StoreForwardCache& cache,
                              const PeerId& peer, std::uint64_t now_ms);

// The held entry of a channel message for one recipient, counter and signature kept so that
// the recipient can verify and open it.
storage::HeldMessage held_message_for(const app::ChannelMessageFields& message,
                                      const PeerId& recipient, std::uint64_t now_secs);
// The message a held entry carries.
app::ChannelMessageFields channel_message_fields(const storage::HeldMessage& held);

// Files one entry per member that is neither the local node, nor the sender, nor reachable.
// A refusal is logged at debug and costs only that member its copy.
void cache_for_offline_members(storage::StoreForwardCache& cache, const PeerId& local_peer,
                               const std::vector<PeerId>& members,
                               const events::PeerIdSet& reachable,
                               const app::ChannelMessageFields& message, std::uint64_t now_secs);

}  // namespace vovere::supervisor
