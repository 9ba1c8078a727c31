#include "supervisor/small_routines.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"

namespace vovere::supervisor {
namespace {

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length in bytes; a byte that starts no valid sequence counts
// as one code point of its own that is not white space.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0 && cont(1)) return {((b0 & 0x1F) << 6) | bits(1), 2};
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2))
    return {((b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {((b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  return {0xFFFD, 1};
}

std::optional<std::size_t> first_missing_chunk(std::span<const core::Id32> chunk_hashes,
                                               const core::Id32& blob_id,
                                               const storage::BlobStore& store, std::size_t from,
                                               std::string_view warning) {
  for (std::size_t i = from; i < chunk_hashes.size(); ++i) {
    auto present = blob_chunk_present(store, chunk_hashes[i]);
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

std::expected<std::vector<core::SocketAddr>, RoutineError> parse_bootstrap_peers(std::string_view text) {
  std::vector<core::SocketAddr> out;
  std::size_t start = 0;
  std::size_t i = 0;
  auto take = [&](std::size_t end) -> std::optional<RoutineError> {
    const std::string_view piece = text.substr(start, end - start);
    if (piece.empty()) return std::nullopt;
    auto addr = core::SocketAddr::parse(piece);
    if (!addr) {
      return RoutineError{fmt::format("invalid bootstrap peer address '{}'", piece),
                          "expected an IPv4 address and port, or a bracketed IPv6 address and port"};
    }
    out.push_back(*addr);
    return std::nullopt;
  };
  while (i < text.size()) {
    const auto [c, len] = decode_utf8(text, i);
    if (c == ',' || c == ';' || is_unicode_space(c)) {
      if (auto error = take(i)) return std::unexpected(std::move(*error));
      start = i + len;
    }
    i += len;
  }
  if (auto error = take(text.size())) return std::unexpected(std::move(*error));
  return out;
}

std::vector<std::string_view> split_bootstrap_text(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, len] = decode_utf8(text, i);
    if (c == ',' || c == ';' || is_unicode_space(c)) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

std::optional<std::filesystem::path> next_request_file(std::filesystem::directory_iterator& entries) {
  const std::filesystem::directory_iterator end;
  while (entries != end) {
    std::filesystem::path path = entries->path();
    std::error_code ec;
    entries.increment(ec);
    if (ec) entries = end;
    if (path.extension() == kRequestFileExtension) return path;
  }
  return std::nullopt;
}

InviteMailboxKey invite_code_mailbox_key(std::string_view code) {
  crypto::SecretBytes<48> derived;
  crypto::argon2id(core::ByteView(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()),
                   core::ByteView(reinterpret_cast<const std::uint8_t*>(kInviteMailboxSalt.data()),
                                  kInviteMailboxSalt.size()),
                   kInviteMailboxArgon2, derived.span());
  InviteMailboxKey out;
  out.topic = core::to_hex(core::ByteView(derived.data(), 16));
  std::copy_n(derived.data() + 16, 32, out.key.data());
  return out;
}

std::optional<net::PeerMessage> frontier_exchange(const HubId& hub_id, app::Node& node) {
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
