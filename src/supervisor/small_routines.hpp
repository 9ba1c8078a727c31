#pragma once
// Short routines that the start-up, the window, the connection handler and the relay code
// call: bootstrap address lists, inbox hand-off files, frontier
// announcements, requested events, missing attachment chunks, relay candidates, and the
// window's conversation and message summaries.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/node.hpp"
#include "core/bytes.hpp"
#include "core/socket_addr.hpp"
#include "crypto/primitives.hpp"
#include "crypto/secret.hpp"
#include "events/event_envelope.hpp"
#include "events/peer_key_index.hpp"
#include "net/peer_addresses.hpp"
#include "net/wire/peer_message.hpp"
#include "storage/blob_store.hpp"

namespace vovere::supervisor {

using events::HubId;
using events::PeerId;

// A failure with its own text over the text of what caused it.
struct RoutineError {
  std::string text;
  std::string cause;
  // Text and cause, for logs.
  std::string full_text() const { return cause.empty() ? text : text + ": " + cause; }
  bool operator==(const RoutineError&) const = default;
};

// Socket addresses separated by Unicode white space, "," or ";", in text order with repeats.
// The first piece that is not an address fails the whole list.
std::expected<std::vector<core::SocketAddr>, RoutineError> parse_bootstrap_peers(std::string_view text);
using net::split_bootstrap_text;

inline constexpr std::string_view kRequestFileExtension = ".request";

// Advances `entries` past the next entry whose extension is exactly "request" and returns its
// path; none when the folder has no more. Entries that cannot be read are skipped.
std::optional<std::filesystem::path> next_request_file(std::filesystem::directory_iterator& entries);

// The hub's FrontierExchange with its current tips, in the order of its tip set; none when
// the node does not hold the hub.
std::optional<net::PeerMessage> frontier_exchange(const HubId& hub_id, app::Node& node);

// One FrontierExchange for each hub of `hub_ids` (any range of ids) that the node holds.
template <typename HubIds>
std::vector<net::PeerMessage> frontier_exchange_step(const HubIds& hub_ids, app::Node& node) {
  std::vector<net::PeerMessage> out;
  for (const HubId& hub_id : hub_ids) {
    if (auto message = frontier_exchange(hub_id, node)) out.push_back(std::move(*message));
  }
  return out;
}

// Copies of the requested events the node holds, in request order; others are skipped.
std::vector<events::EventEnvelope> requested_event_lookup_step(std::span<const events::EventId> ids,
                                                               app::Node& node);

// Whether the store holds the chunk; an error when the store cannot tell.
std::expected<bool, std::string> blob_chunk_present(const storage::BlobStore& store,
                                                    const core::Id32& chunk_hash);

// The index of the first chunk at or after `from` that the store does not hold. A chunk the
// store cannot tell about is logged as a warning and counts as missing.
std::optional<std::size_t> blob_chunk_warning(std::span<const core::Id32> chunk_hashes,
                                              const core::Id32& blob_id,
                                              const storage::BlobStore& store, std::size_t from = 0);
// The same for a manifest that came through a relay.
std::optional<std::size_t> relayed_blob_chunk_warning(std::span<const core::Id32> chunk_hashes,
                                                      const core::Id32& blob_id,
                                                      const storage::BlobStore& store,
                                                      std::size_t from = 0);

inline constexpr std::size_t kMaxRoutesPerRelay = 4;

// What the relay candidate filter reads of the shared state.
struct RelayCandidateState {
  const events::PeerIdSet& connected;      // peers with a registered connection sender
  const events::PeerIdSet& relay_abusive;  // peers marked abusive as relays
  std::span<const PeerId> route_relays;    // the relay of each of the node's relay routes
};

// The next candidate from `next` on that is not the target, is connected, is not abusive and
// carries fewer than four of the node's routes; `next` moves past it.
std::optional<PeerId> relay_candidate_filter_step(std::span<const PeerId> candidates,
                                                  std::size_t& next, const PeerId& target,
                                                  const RelayCandidateState& state);

inline constexpr std::string_view kNoMessagesYet = "No messages yet";

struct ConversationSummary {
  PeerId peer{};
  std::uint64_t last_timestamp = 0;  // 0 without messages
  std::string preview;
  bool operator==(const ConversationSummary&) const = default;
};

// One summary per conversation of the window's direct-message cache: pairs of a peer id and
// its messages (each with `text` and `timestamp`), oldest first.
template <typename Conversations>
std::vector<ConversationSummary> dm_conversation_summary_step(const Conversations& conversations) {
  std::vector<ConversationSummary> out;
  for (const auto& [peer, messages] : conversations) {
    ConversationSummary summary{peer, 0, std::string(kNoMessagesYet)};
    if (!messages.empty()) {
      const auto& last = messages.back();
      summary.last_timestamp = last.timestamp;
      if (!last.text.empty()) summary.preview = last.text;
    }
    out.push_back(std::move(summary));
  }
  return out;
}

// The number of messages in a cache of per-channel message lists.
template <typename Map>
std::size_t sum_map_counts(const Map& lists) {
  std::size_t total = 0;
  for (const auto& [key, list] : lists) total += list.size();
  return total;
}

}  // namespace vovere::supervisor
