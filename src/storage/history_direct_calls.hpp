#pragma once
// The sealed history of direct calls.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "core/compact.hpp"
#include "crypto/media_keys.hpp"
#include "storage/db.hpp"
#include "storage/history_sealing.hpp"

namespace vovere::storage {

// Where a call's voice goes: a hub voice channel (hub id, channel id) or a direct call (the
// two peers).
using VoiceTarget = crypto::VoiceTarget;

// The sealed part of a direct_calls row.
struct DirectCallDetails {
  VoiceTarget target;
  bool outgoing = false;
  std::optional<std::uint64_t> answered_at;
  std::optional<std::uint64_t> ended_at;

  bool operator==(const DirectCallDetails&) const = default;
};

struct DirectCallEvent {
  core::Id32 call_id{};
  core::Id32 peer_id{};
  VoiceTarget target;
  bool outgoing = false;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> answered_at;
  std::optional<std::uint64_t> ended_at;
  bool restored = false;

  bool operator==(const DirectCallEvent&) const = default;
};

// A direct_calls row as read back.
struct DirectCallRow {
  core::Id32 id{};
  core::Id32 peer_id{};
  std::uint64_t started_at = 0;
  core::Bytes details;
};

void encode_direct_call_details(core::Bytes& out, const DirectCallDetails& details);
[[nodiscard]] core::DecodeResult<DirectCallDetails> decode_direct_call_details(core::Cursor& in);

// Stores the call, replacing an earlier state of it; a failure is logged and the event is
// produced all the same.
[[nodiscard]] ContextResult<void> insert_direct_call_row(
    Database& db, const StorageKey& key, const core::Id32& call_id, const core::Id32& peer_id,
    const VoiceTarget& target, bool outgoing, std::uint64_t started_at,
    std::optional<std::uint64_t> answered_at, std::optional<std::uint64_t> ended_at);
DirectCallEvent persist_direct_call(Database& db, const StorageKey& key, const core::Id32& call_id,
                                    const core::Id32& peer_id, const VoiceTarget& target,
                                    bool outgoing, std::uint64_t started_at,
                                    std::optional<std::uint64_t> answered_at,
                                    std::optional<std::uint64_t> ended_at);

[[nodiscard]] ContextResult<DirectCallDetails> open_direct_call_details(const StorageKey& key,
                                                                        const DirectCallRow& row);

// Every stored call, oldest first (equal start times by id). Rows that cannot be read, opened
// or decoded are left out with a warning.
std::vector<DirectCallEvent> restore_direct_calls(Database& db, const StorageKey& key);

}  // namespace vovere::storage
