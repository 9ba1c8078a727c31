#pragma once
// The node's sealed record of joined hubs, hub secrets, hub member contacts and invite key
// pairs: "local_secrets.bin" in the data folder, rewritten whole on every change.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/compact.hpp"
#include "core/socket_addr.hpp"
#include "net/wire/records.hpp"

namespace vovere::storage {

using core::Id32;

enum class PeerPathKind : std::uint8_t { Direct = 0, Relay = 1, Lan = 2, HolePunch = 3, Bootstrap = 4 };
using TransportKind = net::TransportKind;

// "direct/quic", "hole-punch/tcp", ...
std::string path_label(PeerPathKind path, TransportKind transport);

struct JoinedHub {
  Id32 hub_id{};
  Id32 owner_id{};
  std::optional<std::string> name;
  std::uint64_t saved_at = 0;
  bool operator==(const JoinedHub&) const = default;
};

struct HubContact {
  Id32 peer_id{};
  std::vector<core::SocketAddr> addresses;
  PeerPathKind path_kind = PeerPathKind::Direct;
  TransportKind transport = TransportKind::Quic;
  std::uint64_t seen_at = 0;
  std::uint64_t expires_at = 0;
  bool operator==(const HubContact&) const = default;
};

struct InviteKey {
  Id32 public_key{};
  Id32 secret_key{};
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  bool operator==(const InviteKey&) const = default;
};

inline constexpr std::uint64_t kContactLifetimeMs = 604'800'000;
inline constexpr std::uint64_t kInviteKeyLifetimeMs = 86'400'000;
inline constexpr std::string_view kLocalSecretsLabel = "vovere-local-secrets-v1";
inline constexpr std::string_view kLocalSecretsFileName = "local_secrets.bin";
inline constexpr std::string_view kLegacyHubSecretsFileName = "hub_secrets.json";

struct LocalSecretsStore {
  std::map<Id32, JoinedHub> joined_hubs;
  std::map<Id32, Id32> hub_secrets;
  std::map<Id32, std::vector<HubContact>> hub_contacts;
  std::map<Id32, InviteKey> invite_keys;
  // Raised on every change; a save never replaces a newer copy with an older one.
  std::uint64_t generation = 0;

  // Replaces every earlier contact of the peer in the hub with a new one seen now; an empty
  // address list stores nothing. Returns whether anything changed.
  bool add_contact(const Id32& hub_id, const Id32& peer_id, std::vector<core::SocketAddr> addresses,
                   PeerPathKind path, TransportKind transport, std::uint64_t now_ms);
  // Found and now < expires_at.
  bool invite_key_valid(const Id32& key_id, std::uint64_t now_ms) const;
  std::optional<Id32> invite_secret(const Id32& key_id, std::uint64_t now_ms) const;

  bool operator==(const LocalSecretsStore& o) const {
    return joined_hubs == o.joined_hubs && hub_secrets == o.hub_secrets &&
           hub_contacts == o.hub_contacts && invite_keys == o.invite_keys;
  }
};

// Removes expired contacts (and hubs left without any) and expired invite keys.
bool prune_expired_secrets(LocalSecretsStore& store, std::uint64_t now_ms);

core::Bytes encode_local_secrets_payload(const LocalSecretsStore& store);
core::DecodeResult<LocalSecretsStore> decode_local_secrets_payload(core::ByteView bytes);

// Loads the store, imports "hub_secrets.json" once and prunes. A store file that exists but
// cannot be read is renamed aside (with a warning) so that no later save replaces it.
// Blocking file I/O.
[[nodiscard]] std::expected<LocalSecretsStore, std::string> load_local_secrets(
    const std::filesystem::path& data_dir, const Id32& storage_key, std::uint64_t now_ms);

// Seals and writes the store whole (temporary file, flush, rename). Concurrent saves of one
// folder never leave an older generation on disk after a newer one. Blocking file I/O.
[[nodiscard]] std::expected<void, std::string> save_local_secrets(const std::filesystem::path& data_dir,
                                                                  const Id32& storage_key,
                                                                  const LocalSecretsStore& store);

}  // namespace vovere::storage
