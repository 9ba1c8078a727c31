/*
 * Turns the in-memory store of hubs, secrets, contacts and invite keys into one encrypted file and
 * back. Saving encodes the four maps, seals the bytes and replaces the file; loading reverses
 * this, then merges in the old plain JSON secrets, prunes what has expired and saves again if
 * either step changed something. The encoder and decoder must agree field by field, since the
 * bytes carry no names. Saves share a process-wide record of the last generation written per path,
 * so a changed store needs a raised generation to be told from an older copy.
 */
#include "storage/local_secrets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "crypto/sealed_box.hpp"
#include "storage/file_io.hpp"

namespace vovere::storage {

// A path value outside the five cases keeps the initial "direct", and a transport other than Quic
// is labelled "tcp".
std::string path_label(PeerPathKind path, TransportKind transport) {
  std::string_view p = "direct";
  switch (path) {
    case PeerPathKind::Direct: p = "direct"; break;
    case PeerPathKind::Relay: p = "relay"; break;
    case PeerPathKind::Lan: p = "lan"; break;
    case PeerPathKind::HolePunch: p = "hole-punch"; break;
    case PeerPathKind::Bootstrap: p = "bootstrap"; break;
  }
  return fmt::format("{}/{}", p, transport == TransportKind::Quic ? "quic" : "tcp");
}

bool LocalSecretsStore::add_contact(const Id32& hub_id, const Id32& peer_id,
                                    std::vector<core::SocketAddr> addresses, PeerPathKind path,
                                    TransportKind transport, std::uint64_t now_ms) {
  // This has to come before hub_contacts[hub_id], which would otherwise create an empty hub entry
  // for a contact that is not stored.
  if (addresses.empty()) return false;
  auto& list = hub_contacts[hub_id];
  std::erase_if(list, [&](const HubContact& c) { return c.peer_id == peer_id; });
  // The lifetime is seven days: a contact seen at 1,000 expires at 604,801,000, and seeing the
  // peer again restarts the span.
  list.push_back(HubContact{peer_id, std::move(addresses), path, transport, now_ms,
                            now_ms + kContactLifetimeMs});
  ++generation;
  return true;
}

// The end is exclusive: with expires_at 5,000 the key is valid at 4,999 and not at 5,000.
// prune_expired_secrets tests the exact opposite, so it removes just the keys refused here.
bool LocalSecretsStore::invite_key_valid(const Id32& key_id, std::uint64_t now_ms) const {
  auto it = invite_keys.find(key_id);
  return it != invite_keys.end() && now_ms < it->second.expires_at;
}

std::optional<Id32> LocalSecretsStore::invite_secret(const Id32& key_id, std::uint64_t now_ms) const {
  if (!invite_key_valid(key_id, now_ms)) return std::nullopt;
  // at() cannot throw, because invite_key_valid has already found the key in the same map.
  return invite_keys.at(key_id).secret_key;
}

// Raises generation once per call that removed something, however many entries went.
bool prune_expired_secrets(LocalSecretsStore& store, std::uint64_t now_ms) {
  bool removed = false;
  for (auto it = store.hub_contacts.begin(); it != store.hub_contacts.end();) {
    // The |= evaluates its right side each time; a short-circuiting "removed || ..." would stop
    // purging after the first hub that lost a contact.
    removed |= std::erase_if(it->second, [&](const HubContact& c) { return c.expires_at <= now_ms; }) > 0;
    // A list that was already empty is dropped too and counts as a change. erase returns the next
    // iterator, so only the other branch advances it.
    if (it->second.empty()) {
      it = store.hub_contacts.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  removed |= std::erase_if(store.invite_keys, [&](const auto& kv) { return kv.second.expires_at <= now_ms; }) > 0;
  if (removed) ++store.generation;
  return removed;
}

// ---- payload codec ----

core::Bytes encode_local_secrets_payload(const LocalSecretsStore& store) {
  using namespace core;
  // Four sections follow in fixed order, each a count and then its entries. std::map iterates in
  // key order, so equal stores give equal bytes. The generation is not written.
  Bytes out;
  encode_varint_usize(out, store.joined_hubs.size());
  for (const auto& [key, hub] : store.joined_hubs) {
    encode_id(out, key);
    encode_id(out, hub.hub_id);
    encode_id(out, hub.owner_id);
    encode_option(out, hub.name, [](Bytes& o, const std::string& n) { encode_bytes(o, std::string_view(n)); });
    encode_varint_u64(out, hub.saved_at);
  }
  encode_varint_usize(out, store.hub_secrets.size());
  for (const auto& [key, secret] : store.hub_secrets) {
    encode_id(out, key);
    encode_id(out, secret);
  }
  encode_varint_usize(out, store.hub_contacts.size());
  for (const auto& [key, contacts] : store.hub_contacts) {
    encode_id(out, key);
    encode_list(out, contacts, [](Bytes& o, const HubContact& c) {
      encode_id(o, c.peer_id);
      encode_address_list(o, c.addresses);
      // Both enums are stored as their numbers, so renumbering them would change the meaning of
      // files already saved.
      encode_u8(o, static_cast<std::uint8_t>(c.path_kind));
      encode_u8(o, static_cast<std::uint8_t>(c.transport));
      encode_varint_u64(o, c.seen_at);
      encode_varint_u64(o, c.expires_at);
    });
  }
  encode_varint_usize(out, store.invite_keys.size());
  for (const auto& [key, invite] : store.invite_keys) {
    encode_id(out, key);
    encode_id(out, invite.public_key);
    encode_id(out, invite.secret_key);
    encode_varint_u64(out, invite.created_at);
    encode_varint_u64(out, invite.expires_at);
  }
  return out;
}

namespace {

using core::Cursor;
using core::DecodeResult;

DecodeResult<HubContact> decode_contact(Cursor& in) {
  HubContact c;
  VOVERE_TRY(c.peer_id, core::decode_id(in));
  VOVERE_TRY(c.addresses, core::decode_address_list(in));
  // 5 is the number of PeerPathKind values, 0 to 4, and has to grow when a kind is added.
  VOVERE_TRY(std::uint32_t path, core::decode_enum_index(in, 5));
  VOVERE_TRY(std::uint32_t transport, core::decode_enum_index(in, 2));
  c.path_kind = static_cast<PeerPathKind>(path);
  c.transport = static_cast<TransportKind>(transport);
  VOVERE_TRY(c.seen_at, core::decode_u64(in));
  VOVERE_TRY(c.expires_at, core::decode_u64(in));
  return c;
}

}  // namespace

// Each section is read into a list of pairs and then assigned into its map, so if a key occurs
// twice the later entry wins. The first failed read ends the whole decode, and no partly filled
// store is returned.
core::DecodeResult<LocalSecretsStore> decode_local_secrets_payload(core::ByteView bytes) {
  Cursor in(bytes);
  LocalSecretsStore store;
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // argument.
  VOVERE_TRY(auto hubs, (core::decode_list<std::pair<Id32, JoinedHub>>(in, [](Cursor& c)
                            -> DecodeResult<std::pair<Id32, JoinedHub>> {
    std::pair<Id32, JoinedHub> e;
    VOVERE_TRY(e.first, core::decode_id(c));
    VOVERE_TRY(e.second.hub_id, core::decode_id(c));
    VOVERE_TRY(e.second.owner_id, core::decode_id(c));
    VOVERE_TRY(e.second.name, core::decode_option<std::string>(c, core::decode_string));
    VOVERE_TRY(e.second.saved_at, core::decode_u64(c));
    return e;
  })));
  for (auto& [k, v] : hubs) store.joined_hubs[k] = std::move(v);

  VOVERE_TRY(auto secrets, (core::decode_list<std::pair<Id32, Id32>>(in, [](Cursor& c)
                               -> DecodeResult<std::pair<Id32, Id32>> {
    std::pair<Id32, Id32> e;
    VOVERE_TRY(e.first, core::decode_id(c));
    VOVERE_TRY(e.second, core::decode_id(c));
    return e;
  })));
  for (auto& [k, v] : secrets) store.hub_secrets[k] = v;

  VOVERE_TRY(auto contacts, (core::decode_list<std::pair<Id32, std::vector<HubContact>>>(in, [](Cursor& c)
                                -> DecodeResult<std::pair<Id32, std::vector<HubContact>>> {
    std::pair<Id32, std::vector<HubContact>> e;
    VOVERE_TRY(e.first, core::decode_id(c));
    VOVERE_TRY(e.second, core::decode_list<HubContact>(c, decode_contact));
    return e;
  })));
  for (auto& [k, v] : contacts) store.hub_contacts[k] = std::move(v);

  VOVERE_TRY(auto invites, (core::decode_list<std::pair<Id32, InviteKey>>(in, [](Cursor& c)
                               -> DecodeResult<std::pair<Id32, InviteKey>> {
    std::pair<Id32, InviteKey> e;
    VOVERE_TRY(e.first, core::decode_id(c));
    VOVERE_TRY(e.second.public_key, core::decode_id(c));
    VOVERE_TRY(e.second.secret_key, core::decode_id(c));
    VOVERE_TRY(e.second.created_at, core::decode_u64(c));
    VOVERE_TRY(e.second.expires_at, core::decode_u64(c));
    return e;
  })));
  for (auto& [k, v] : invites) store.invite_keys[k] = v;
  return store;
}

// ---- file ----

namespace {

// Holds the generation of the last successful write for each path, in memory only. The mutex stays
// locked during the file write as well, so that check, write and update happen as one step.
struct SaveState {
  std::mutex mutex;
  std::map<std::filesystem::path, std::uint64_t> written_generation;
};

SaveState& save_state() {
  static SaveState s;
  return s;
}

// Renames an unreadable store aside so that the empty store the node goes on with cannot
// overwrite it.
void keep_unreadable_aside(const std::filesystem::path& path, std::uint64_t now_ms,
                           const std::string& reason) {
  // += extends the file name itself, where / would add a folder level: at now_ms 1700 the copy is
  // "local_secrets.bin.unreadable-1700".
  auto aside = path;
  aside += fmt::format(".unreadable-{}", now_ms);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  log::get("vovere::node")
      ->warn("local secrets store is unreadable; kept aside {} {} {}", log::kv("path", path.string()),
             log::kv("kept_as", aside.string()), log::kv("error", reason));
}

// One malformed item rejects the whole list, so load_local_secrets stops with an error and leaves
// the legacy file in place instead of importing part of it. An empty array is valid.
std::expected<std::vector<std::pair<Id32, Id32>>, std::string> read_legacy(
    const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(fmt::format("read legacy hub secrets: {}", bytes.error()));
  // The final false turns parse exceptions off; malformed text gives a discarded value, tested
  // below.
  nlohmann::json doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  auto fail = [] { return std::unexpected(std::string("parse legacy hub secrets: invalid legacy hub secret list")); };
  if (doc.is_discarded() || !doc.is_array()) return fail();
  auto to_id = [](const nlohmann::json& j, Id32& out) {
    if (!j.is_array() || j.size() != 32) return false;
    for (std::size_t i = 0; i < 32; ++i) {
      // The range test precedes the narrowing cast: 255 is kept, while 256 is rejected instead of
      // wrapping to 0. Negative numbers and fractions fail the unsigned test.
      if (!j[i].is_number_unsigned() || j[i].get<std::uint64_t>() > 255) return false;
      out[i] = static_cast<std::uint8_t>(j[i].get<std::uint64_t>());
    }
    return true;
  };
  std::vector<std::pair<Id32, Id32>> out;
  for (const auto& item : doc) {
    std::pair<Id32, Id32> e;
    // contains must be tested first, because indexing a const JSON object requires the key to
    // exist.
    if (!item.is_object() || !item.contains("hub_id") || !item.contains("secret") ||
        !to_id(item["hub_id"], e.first) || !to_id(item["secret"], e.second)) {
      return fail();
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> save_local_secrets(const std::filesystem::path& data_dir,
                                                    const Id32& storage_key,
                                                    const LocalSecretsStore& store) {
  const core::Bytes plain = encode_local_secrets_payload(store);
  auto sealed = crypto::seal_with_label(storage_key, plain, kLocalSecretsLabel);
  if (!sealed) return std::unexpected(fmt::format("encrypt local secrets store: {}", sealed.error().display()));
  core::Bytes envelope;
  // The version byte stays outside the encryption, so loading can check it before trying to
  // decrypt.
  core::encode_u8(envelope, 1);
  core::encode_bytes(envelope, core::ByteView(*sealed));

  const auto path = data_dir / kLocalSecretsFileName;
  auto& state = save_state();
  std::lock_guard lock(state.mutex);
  auto it = state.written_generation.find(path);
  // Skipping an older copy counts as success. Once generation 7 is written, a late save of 6
  // returns here, while another save of 7 writes again.
  if (it != state.written_generation.end() && store.generation < it->second) return {};
  auto written = write_file_atomically(path, envelope);
  if (!written) return std::unexpected(fmt::format("write local secrets store: {}", written.error()));
  state.written_generation[path] = store.generation;
  return {};
}

std::expected<LocalSecretsStore, std::string> load_local_secrets(const std::filesystem::path& data_dir,
                                                                 const Id32& storage_key,
                                                                 std::uint64_t now_ms) {
  LocalSecretsStore store;
  const auto path = data_dir / kLocalSecretsFileName;
  std::error_code ec;
  const bool have_file = std::filesystem::exists(path, ec);
  if (have_file) {
    auto bytes = read_whole_file(path);
    // A failed read leaves the file where it is; it is moved aside only when its bytes were read
    // but could not be used.
    if (!bytes) {
      return std::unexpected(fmt::format("read local secrets store: {}", bytes.error()));
    }
    core::Cursor in(*bytes);
    auto version = core::decode_u8(in);
    auto sealed = version ? core::decode_bytes(in) : std::expected<core::Bytes, core::DecodeError>(std::unexpected(version.error()));
    if (!sealed) {
      auto error = fmt::format("decode local secrets envelope: {}", sealed.error().text());
      keep_unreadable_aside(path, now_ms, error);
      return std::unexpected(error);
    }
    if (*version != 1) {
      auto error = fmt::format("unsupported local secrets store version {}", *version);
      keep_unreadable_aside(path, now_ms, error);
      return std::unexpected(error);
    }
    // A storage key other than the one used for sealing fails here too, and so also moves the file
    // aside.
    auto plain = crypto::open_with_label(storage_key, *sealed, kLocalSecretsLabel);
    if (!plain) {
      auto error = fmt::format("decrypt local secrets store: {}", plain.error().display());
      keep_unreadable_aside(path, now_ms, error);
      return std::unexpected(error);
    }
    auto decoded = decode_local_secrets_payload(*plain);
    if (!decoded) {
      auto error = fmt::format("decode local secrets payload: {}", decoded.error().text());
      keep_unreadable_aside(path, now_ms, error);
      return std::unexpected(error);
    }
    store = std::move(*decoded);
  }

  const auto legacy_path = data_dir / kLegacyHubSecretsFileName;
  bool imported = false;
  // Covers a legacy list whose secrets are all in the sealed file already, as when an earlier run
  // saved them but stopped before deleting the legacy file.
  bool legacy_already_held = false;
  if (std::filesystem::exists(legacy_path, ec)) {
    auto legacy = read_legacy(legacy_path);
    if (!legacy) return std::unexpected(legacy.error());
    legacy_already_held = have_file;
    for (const auto& [hub, secret] : *legacy) {
      // emplace leaves an existing entry alone, so the sealed store's secret wins over the legacy
      // one.
      if (store.hub_secrets.emplace(hub, secret).second) imported = true;
    }
  }

  // Pruning comes before the save so that one write covers both changes.
  const bool pruned = prune_expired_secrets(store, now_ms);
  if (imported) {
    // Only the import needs this, as pruning raises the generation itself.
    ++store.generation;
    auto saved = save_local_secrets(data_dir, storage_key, store);
    if (!saved) return std::unexpected(saved.error());
  } else if (pruned) {
    auto saved = save_local_secrets(data_dir, storage_key, store);
    if (!saved) return std::unexpected(saved.error());
  }
  // The legacy file holds secrets in the clear: remove it once they are all in the sealed
  // store on disk.
  if (imported || legacy_already_held) {
    // A failed save has already returned above; deleting any earlier could lose the only copy of a
    // secret.
    std::filesystem::remove(legacy_path, ec);
    if (ec) return std::unexpected(fmt::format("remove legacy hub secrets: {}", ec.message()));
  }
  return store;
}

}  // namespace vovere::storage
