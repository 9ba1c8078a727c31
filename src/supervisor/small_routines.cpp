/*
 * Gathers short lookups for start-up, inbox, sync and relay code. They keep no state of their own:
 * each works on the store, node or lists passed in, and two of them move a cursor that the caller
 * owns, the directory iterator and the candidate index. The two chunk warning routines share one
 * search and differ in the text they log, and that search asks blob_chunk_present about one chunk
 * at a time.
 */
#include "supervisor/small_routines.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"

namespace vovere::supervisor {
namespace {

std::optional<std::size_t> first_missing_chunk(std::span<const core::Id32> chunk_hashes,
                                               const core::Id32& blob_id,
                                               const storage::BlobStore& store, std::size_t from,
                                               std::string_view warning) {
  // The result is an index into the whole list, not an offset from `from`. With five hashes,
  // `from` 2, chunk 2 present and chunk 3 missing, it is 3. A `from` at or past the end gives
  // none.
  for (std::size_t i = from; i < chunk_hashes.size(); ++i) {
    auto present = blob_chunk_present(store, chunk_hashes[i]);
    // Both tests are needed: an error must not be dereferenced, and a value of false means the
    // chunk is missing.
    if (present && *present) continue;
    if (!present) {
      log::get("vovere::supervisor")
          ->warn("{} {} {} {}", warning, log::kv("blob", core::to_hex(blob_id)),
                 log::kv("chunk", i), log::kv("error", present.error()));
    }
    return i;
  }
  return std::nullopt;
}

}  // namespace

// Addresses parsed before a bad piece are discarded with it, so a caller gets the full list or an
// error, not a part. When the split yields no pieces the result is an empty list, which is a
// success.
std::expected<std::vector<core::SocketAddr>, RoutineError> parse_bootstrap_peers(std::string_view text) {
  std::vector<core::SocketAddr> out;
  for (const std::string_view piece : split_bootstrap_text(text)) {
    auto addr = core::SocketAddr::parse(piece);
    if (!addr) {
      return std::unexpected(
          RoutineError{fmt::format("invalid bootstrap peer address '{}'", piece),
                       "expected an IPv4 address and port, or a bracketed IPv6 address and port"});
    }
    out.push_back(*addr);
  }
  return out;
}

std::optional<std::filesystem::path> next_request_file(std::filesystem::directory_iterator& entries) {
  const std::filesystem::directory_iterator end;
  while (entries != end) {
    // The path is copied before the iterator moves, because the step replaces the entry it refers
    // to. If the step fails, the walk ends there, but the path already copied is still checked and
    // can be returned.
    std::filesystem::path path = entries->path();
    std::error_code ec;
    entries.increment(ec);
    if (ec) entries = end;
    if (path.extension() == kRequestFileExtension) return path;
  }
  return std::nullopt;
}

std::optional<net::PeerMessage> frontier_exchange(const HubId& hub_id, app::Node& node) {
  // The tips are copied inside the callback, so the message does not refer to ledger memory once
  // the call has returned.
  auto tips = node.with_hub_ledger(hub_id, [](sync::HubLedger& ledger) {
    const auto& set = ledger.dag.tips();
    return std::vector<events::EventId>(set.begin(), set.end());
  });
  if (!tips) return std::nullopt;
  return net::PeerMessage(net::PeerMessage::FrontierExchange{hub_id, std::move(*tips)});
}

std::vector<events::EventEnvelope> requested_event_lookup_step(std::span<const events::EventId> ids,
                                                               app::Node& node) {
  std::vector<events::EventEnvelope> out;
  for (const auto& id : ids) {
    if (auto event = node.find_event(id)) out.push_back(std::move(*event));
  }
  return out;
}

std::expected<bool, std::string> blob_chunk_present(const storage::BlobStore& store,
                                                    const core::Id32& chunk_hash) {
  std::error_code ec;
  const auto status = std::filesystem::status(storage::blob_store_path(store.root, chunk_hash), ec);
  // A missing file or folder is a plain "no", although status may report it through `ec`. Other
  // errors, such as a denied permission, leave the question open and go back as an error.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return std::unexpected(ec.message());
  return std::filesystem::exists(status);
}

std::optional<std::size_t> blob_chunk_warning(std::span<const core::Id32> chunk_hashes,
                                              const core::Id32& blob_id,
                                              const storage::BlobStore& store, std::size_t from) {
  return first_missing_chunk(chunk_hashes, blob_id, store, from, "failed to inspect local blob chunk");
}

std::optional<std::size_t> relayed_blob_chunk_warning(std::span<const core::Id32> chunk_hashes,
                                                      const core::Id32& blob_id,
                                                      const storage::BlobStore& store,
                                                      std::size_t from) {
  return first_missing_chunk(chunk_hashes, blob_id, store, from,
                             "failed to inspect local relayed blob chunk");
}

std::optional<PeerId> relay_candidate_filter_step(std::span<const PeerId> candidates,
                                                  std::size_t& next, const PeerId& target,
                                                  const RelayCandidateState& state) {
  while (next < candidates.size()) {
    // The index moves on before the checks, so a rejected candidate is not looked at again by the
    // next call. Example: with the target first, then a peer carrying 4 routes, then one carrying
    // 3, both connected and not abusive, the third is returned and `next` is 3.
    const PeerId& candidate = candidates[next++];
    if (candidate == target || !state.connected.contains(candidate) ||
        state.relay_abusive.contains(candidate))
      continue;
    const auto routes = std::count(state.route_relays.begin(), state.route_relays.end(), candidate);
    if (static_cast<std::size_t>(routes) < kMaxRoutesPerRelay) return candidate;
  }
  return std::nullopt;
}

}  // namespace vovere::supervisor
