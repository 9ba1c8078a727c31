/*
 * Decides, on state the caller has locked, what becomes of hub traffic: a new channel message is
 * marked, cached for absent members and given a list of peers, which pass_on then serves without
 * needing that lock. Messages that arrive before a join's sync wait in a hold keyed by inviter and
 * hub; join_sync_pending opens it, the two hold functions fill it, and either the sync's answer or
 * expiry removes it. Database steps run apart from this, through a queue, and report whether
 * opening or the step itself failed.
 */
#include "relays/relayed_steps.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "relays/send.hpp"
#include "supervisor/state.hpp"

namespace vovere::relays {

namespace {
auto slog() {
  return log::get("vovere::supervisor");
}
}  // namespace

std::vector<PeerId> hub_pass_on_list(const SupervisorShared& state, const HubId& hub,
                                     const PeerId& from) {
  std::vector<PeerId> out;
  for (const auto& peer : state.hub_peers.peers(events::PeerScope::hub(hub))) {
    if (peer != from) out.push_back(peer);
  }
  // The sort gives a fixed sending order that does not depend on how the peer table happens to
  // list its entries.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<PeerId>> take_channel_message(SupervisorShared& state, const PeerId& from,
                                                        const std::vector<PeerId>& members,
                                                        const app::ChannelMessageFields& message,
                                                        std::uint64_t now_ms) {
  // Marking and testing are one step, so of two copies arriving by different routes only the first
  // goes on to be cached and passed on. That also ends loops between peers that forward to each
  // other.
  if (!state.seen_ids.mark_message_seen(message.message_id)) return std::nullopt;
  const auto reachable = state.hub_peers.peers(events::PeerScope::hub(message.hub_id));
  // The cache is given seconds, so 1,500 ms becomes 1.
  cache_for_offline_members(state.store_forward, state.local_id, members, reachable, message,
                            now_ms / 1000);
  return hub_pass_on_list(state, message.hub_id, from);
}

bool channel_message_taken(const SupervisorShared& state, const core::Id32& message_id) {
  return state.seen_ids.messages.contains(message_id);
}

void join_sync_pending(SupervisorShared& state, const PeerId& inviter, const HubId& hub,
                       std::uint64_t now_ms) {
  state.joins.sync_holds.try_emplace({inviter, hub}, SyncHold{.since_ms = now_ms});
}

bool hold_for_join_sync(SupervisorShared& state, const PeerId& from,
                        const net::PeerMessage::ChannelMessage& message) {
  auto it = state.joins.sync_holds.find({from, message.hub_id});
  // Without a hold the message is not kept, and the caller must deal with it at once; keep itself
  // decides whether there is room.
  return it != state.joins.sync_holds.end() && it->second.keep(message);
}

bool hold_manifest_for_join_sync(SupervisorShared& state, const PeerId& from,
                                 const net::BlobManifest& manifest) {
  if (!manifest.hub_id) return false;
  auto it = state.joins.sync_holds.find({from, *manifest.hub_id});
  return it != state.joins.sync_holds.end() && it->second.keep(manifest);
}

SyncHold join_sync_answered(SupervisorShared& state, const PeerId& from, const HubId& hub) {
  auto it = state.joins.sync_holds.find({from, hub});
  if (it == state.joins.sync_holds.end()) return {};
  // The content is moved out before the erasure destroys the entry. Once it is gone, later
  // messages are no longer held, and a second answer gets an empty hold.
  auto held = std::move(it->second);
  state.joins.sync_holds.erase(it);
  return held;
}

std::vector<net::PeerMessage::ChannelMessage> expired_join_sync_holds(SupervisorShared& state,
                                                                      const PeerId& from,
                                                                      std::uint64_t now_ms) {
  std::vector<net::PeerMessage::ChannelMessage> out;
  auto& holds = state.joins.sync_holds;
  // Keys sort by peer first, so one peer's holds for different hubs lie next to each other and the
  // scan can stop at the first entry of another peer.
  for (auto it = holds.lower_bound({from, HubId{}});
       it != holds.end() && it->first.first == from;) {
    if (it->second.expired(now_ms)) {
      for (auto& m : it->second.held) out.push_back(std::move(m));
      // A manifest's sender is the peer itself: still no member, it would be refused.
      if (!it->second.manifests.empty())
        slog()->warn("dropping blob manifests held for a join's sync that had no answer {} {}",
                     log::kv("peer", core::to_hex(from)),
                     log::kv("manifests", it->second.manifests.size()));
      // Erasing returns the next entry, which is why the loop header does not advance the iterator
      // itself.
      it = holds.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

asio::awaitable<void> pass_on(const RelayDeps& deps, std::vector<PeerId> peers,
                              net::PeerMessage message, std::optional<HubId> hub,
                              std::uint64_t now_ms) {
  // Sends run one after another, each awaited before the next, so a slow peer delays those behind
  // it. Each send consumes its own copy.
  for (const auto& peer : peers) {
    net::PeerMessage copy = message;
    static_cast<void>(
        co_await send_to_peer_task(*deps.node, *deps.shared, peer, std::move(copy), hub, now_ms));
  }
}

std::string peer_label(app::Node& node, const PeerId& peer) {
  if (auto name = node.peer_display_name(peer)) return *name;
  return core::to_hex(core::ByteView(peer.data(), 4));
}

storage::StorageKey node_storage_key(const app::Node& node) {
  return node.identity_keys().storage_key.copy();
}

asio::awaitable<std::optional<DatabaseFailure>> run_own_database_step(
    KeptDatabase* kept, std::filesystem::path path, asio::any_io_executor fallback,
    DatabaseStep step) {
  std::optional<std::string> failed;
  // The wrapper keeps the step's own error in failed and reports success to the queue, so an error
  // from the queue can be told from one of the step. Capturing failed by reference works because
  // this coroutine stays suspended, with its frame alive, until the queued step is done.
  KeptDatabase::Step kept_step = [&failed,
                                  step = std::move(step)](storage::Database& db) -> std::string {
    if (auto done = step(db); !done) failed = std::move(done.error());
    return {};
  };
  auto done =
      co_await run_database_step_queued(kept, path, std::move(fallback), std::move(kept_step));
  if (!done) co_return DatabaseFailure{true, std::move(done.error())};
  if (failed) co_return DatabaseFailure{false, std::move(*failed)};
  co_return std::nullopt;
}

asio::awaitable<std::optional<DatabaseFailure>> with_own_database(const RelayDeps& deps,
                                                                  DatabaseStep step) {
  co_return co_await run_own_database_step(deps.kept_database.get(), deps.database_path,
                                           deps.file_executor, std::move(step));
}

}  // namespace vovere::relays
